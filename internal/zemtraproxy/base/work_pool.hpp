#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <list>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zemtra {

// Runs work on at most `maxThreads` threads of its own, started as the work needs them and
// ended after `idleTime` without work; work beyond that waits its turn in order.
class WorkPool {
public:
    WorkPool(std::size_t maxThreads, std::chrono::milliseconds idleTime);
    ~WorkPool();  // shutdown()
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // False once shut down; the work is then not taken.
    bool post(std::function<void()> work);
    // Refuses new work, lets the threads finish what is queued, and waits for them. Not from
    // the pool's own work.
    void shutdown();

    std::size_t threadCount() const;

private:
    void serve(std::list<std::thread>::iterator self);

    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleTime_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread> ended_;  // left idle; joined by the next thread to start, or shutdown
    std::size_t idle_ = 0;
    bool open_ = true;
};

}  // namespace zemtra
