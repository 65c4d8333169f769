/*
 * Checks with real threads how many works a WorkPool runs at once, in what order, when idle
 * threads end and what shutdown does with queued work. Blocker holds pool threads until it is
 * released, so that a test can queue work behind them. waitFor polls for effects that nothing
 * signals; like Blocker's own wait, it gives up after five seconds and returns false.
 */
#include "zemtraproxy/base/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zemtra {
namespace {

using namespace std::chrono_literals;

// Work that blocks until released, counting how many run at once.
class Blocker {
public:
    // The work keeps a pointer to this Blocker, which must outlive its run. Waiting gives up mu_,
    // so the next work can count itself while earlier ones are blocked.
    std::function<void()> work() {
        return [this] {
            std::unique_lock lock(mu_);
            ++running_;
            peak_ = std::max(peak_, running_);
            // The same condition variable serves waitRunning and the blocked works; the works
            // woken here find released_ still false and wait on.
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            --running_;
        };
    }
    bool waitRunning(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 5s, [&] { return running_ >= n; });
    }
    void release() {
        std::lock_guard lock(mu_);
        // The flag is not reset, so work that starts after the release passes straight through.
        released_ = true;
        changed_.notify_all();
    }
    int peak() {
        std::lock_guard lock(mu_);
        return peak_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int running_ = 0;
    int peak_ = 0;
    bool released_ = false;
};

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(WorkPool, RunsAtMostItsThreadsAtOnceAndTheRestInOrder) {
    WorkPool pool(3, 10s);
    Blocker blocker;
    std::mutex mu;
    std::vector<int> later;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post(blocker.work()));
    ASSERT_TRUE(blocker.waitRunning(3));
    for (int i = 0; i < 20; ++i) {
        // i is captured by value because the loop has moved on by the time the work runs.
        ASSERT_TRUE(pool.post([&, i] {
            std::lock_guard lock(mu);
            later.push_back(i);
        }));
    }
    EXPECT_EQ(pool.threadCount(), 3u);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(later.empty()) << "ran beside three blocked threads";
    }
    blocker.release();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return later.size() == 20;
    }));
    EXPECT_EQ(blocker.peak(), 3);
    EXPECT_EQ(pool.threadCount(), 3u);
}

TEST(WorkPool, OneThreadRunsWorkInTheOrderPosted) {
    WorkPool pool(1, 10s);
    std::mutex mu;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(pool.post([&, i] {
            std::lock_guard lock(mu);
            order.push_back(i);
        }));
    }
    // order is read below without the lock, which relies on shutdown returning only after all 50
    // works have run.
    pool.shutdown();
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(WorkPool, IdleThreadsEndAndNewWorkStartsOneAgain) {
    // The short idle time lets the threads end well within waitFor's five seconds.
    WorkPool pool(4, 50ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    ASSERT_TRUE(waitFor([&] { return ran == 4; }));
    EXPECT_TRUE(waitFor([&] { return pool.threadCount() == 0; })) << pool.threadCount() << " threads left";
    ASSERT_TRUE(pool.post([&] { ++ran; }));
    EXPECT_TRUE(waitFor([&] { return ran == 5; }));
}

TEST(WorkPool, ShutdownFinishesWhatIsQueuedAndTakesNoMore) {
    WorkPool pool(1, 10s);
    Blocker blocker;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post(blocker.work()));
    ASSERT_TRUE(blocker.waitRunning(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    // shutdown has to wait for the blocked work, so it runs on its own thread while this one does
    // the release.
    std::thread closer([&] { pool.shutdown(); });
    // Gives closer time to enter shutdown while the five works are still queued behind the blocked
    // one.
    std::this_thread::sleep_for(20ms);
    blocker.release();
    closer.join();
    EXPECT_EQ(ran, 5);
    EXPECT_FALSE(pool.post([&] { ++ran; }));
    EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
}  // namespace zemtra
