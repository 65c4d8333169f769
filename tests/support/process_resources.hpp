#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <ostream>

namespace zemtra::test {

// What this process holds right now: its threads and its open descriptors.
struct ProcessResources {
    std::size_t threads = 0;
    std::size_t descriptors = 0;

    // A limit on threads alone.
    static ProcessResources threadsAtMost(std::size_t threads) {
        return {threads, std::numeric_limits<std::size_t>::max()};
    }

    // True when neither count exceeds the limit's.
    bool within(const ProcessResources& limit) const {
        return threads <= limit.threads && descriptors <= limit.descriptors;
    }
};

std::ostream& operator<<(std::ostream& os, const ProcessResources& resources);

// Counted from /proc/self/task and /proc/self/fd; the descriptor used for the listing
// is not counted. Windows: the process's threads and its kernel handles of every kind.
ProcessResources currentResources();

// Waits until both counts are back at or below the baseline; threads and sockets that are
// on their way out need a moment. Returns the last counts read, which the caller compares.
ProcessResources settleTo(const ProcessResources& baseline, std::chrono::milliseconds timeout);

}  // namespace zemtra::test
