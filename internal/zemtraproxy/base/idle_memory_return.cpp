/*
 * A loop on its own thread weighs the count at the last hand-back, the count last seen and the
 * time it last moved to decide when to call back.
 */
#include "zemtraproxy/base/idle_memory_return.hpp"

#include <utility>

namespace zemtra {

IdleMemoryReturn::IdleMemoryReturn(std::function<std::int64_t()> requestCount, std::chrono::milliseconds quiet,
                                   std::function<void()> handBack)
    : requestCount_(std::move(requestCount)),
      quiet_(quiet),
      handBack_(std::move(handBack)),
      thread_([this](std::stop_token stop) { watch(std::move(stop)); }) {}

IdleMemoryReturn::~IdleMemoryReturn() {
    thread_.request_stop();  // wakes the wait below
    thread_.join();
}

void IdleMemoryReturn::watch(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto look = quiet_ / 6;
    // The starting count passes for already handed back, so nothing happens before a first
    // request.
    std::int64_t handedBackAt = requestCount_();
    std::int64_t seen = handedBackAt;
    Clock::time_point stillSince = Clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
        // Nothing but a stop is waited for: the wait ends at the stop or after `look`.
        (void)wake_.wait_for(lock, stop, look, [] { return false; });
        if (stop.stop_requested()) return;
        const std::int64_t now = requestCount_();
        if (now != seen) {
            seen = now;
            stillSince = Clock::now();
        } else if (seen != handedBackAt && Clock::now() - stillSince >= quiet_) {
            handBack_();
            handedBackAt = seen;
        }
    }
}

}  // namespace zemtra
