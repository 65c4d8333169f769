#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zemtra::test {

// One thread of a process and the signals it blocks, as /proc shows them.
struct ThreadState {
    pid_t tid = 0;
    std::uint64_t blockedSignals = 0;  // bit n-1 stands for signal n

    bool blocks(int signal) const { return (blockedSignals >> (signal - 1)) & 1U; }
};

// The threads of a running process; empty once it is gone.
std::vector<ThreadState> threadsOf(pid_t pid);

// For the message of a failed test about a process that would not end: each thread's state,
// what it waits in and its blocked and pending signals, then the stacks if gdb is at hand.
std::string describeThreads(pid_t pid);

}  // namespace zemtra::test
