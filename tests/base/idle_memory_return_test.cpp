#include "zemtraproxy/base/idle_memory_return.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zemtra {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 120ms;

// A request count the test drives, and the hand-backs it sees.
struct Traffic {
    std::atomic<std::int64_t> requests{0};
    std::atomic<bool> busy{false};  // every look sees a new request
    std::atomic<int> handedBack{0};

    std::int64_t count() { return busy ? requests.fetch_add(1) + 1 : requests.load(); }

    // Waits up to five seconds for `n` hand-backs in all.
    bool waitHandedBack(int n) {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (handedBack >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return handedBack >= n;
    }
};

TEST(IdleMemoryReturn, HandsBackOnceAfterRequestsStop) {
    Traffic traffic;
    IdleMemoryReturn watch([&] { return traffic.count(); }, kQuiet, [&] { ++traffic.handedBack; });

    // No request yet: nothing to hand back, however long it is quiet.
    std::this_thread::sleep_for(kQuiet * 3);
    EXPECT_EQ(traffic.handedBack, 0);

    traffic.requests += 5;
    ASSERT_TRUE(traffic.waitHandedBack(1));
    // Still quiet: once is enough.
    std::this_thread::sleep_for(kQuiet * 3);
    EXPECT_EQ(traffic.handedBack, 1);

    // New requests, then quiet again: once more.
    traffic.requests += 1;
    ASSERT_TRUE(traffic.waitHandedBack(2));
    std::this_thread::sleep_for(kQuiet * 3);
    EXPECT_EQ(traffic.handedBack, 2);
}

TEST(IdleMemoryReturn, KeepsMemoryWhileRequestsGoOn) {
    Traffic traffic;
    traffic.busy = true;
    IdleMemoryReturn watch([&] { return traffic.count(); }, kQuiet, [&] { ++traffic.handedBack; });

    std::this_thread::sleep_for(kQuiet * 5);
    EXPECT_EQ(traffic.handedBack, 0);
    EXPECT_GT(traffic.requests, 5) << "the watch looked too seldom to tell";

    traffic.busy = false;
    EXPECT_TRUE(traffic.waitHandedBack(1));
}

TEST(IdleMemoryReturn, EndsAtOnceWhileWaiting) {
    Traffic traffic;
    traffic.requests = 1;
    {
        // An hour between looks: destruction must not wait for the next one.
        IdleMemoryReturn watch([&] { return traffic.count(); }, 6h, [&] { ++traffic.handedBack; });
        traffic.requests += 1;
    }
    EXPECT_EQ(traffic.handedBack, 0);
}

}  // namespace
}  // namespace zemtra
