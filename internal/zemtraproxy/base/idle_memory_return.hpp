#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zemtra {

// Hands freed memory back once the requests have stopped for a while. The allocator keeps
// what a request freed for the next one (platform::keepFreedMemory), so a request does not
// pay for faulting it in again; what a burst took must still not stay for good. A thread of
// its own looks at a count of requests every `quiet / 6`; when the count has moved since the
// last hand-back and then stood still for `quiet`, it calls `handBack`. Nothing is done on
// the requests' own path.
class IdleMemoryReturn {
public:
    IdleMemoryReturn(std::function<std::int64_t()> requestCount, std::chrono::milliseconds quiet,
                     std::function<void()> handBack);
    // Ends the thread at once, without a last hand-back.
    ~IdleMemoryReturn();
    IdleMemoryReturn(const IdleMemoryReturn&) = delete;
    IdleMemoryReturn& operator=(const IdleMemoryReturn&) = delete;

private:
    void watch(std::stop_token stop);

    const std::function<std::int64_t()> requestCount_;
    const std::chrono::milliseconds quiet_;
    const std::function<void()> handBack_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it starts once everything it reads is in place
};

}  // namespace zemtra
