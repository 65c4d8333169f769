#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/replies/usage.hpp"

namespace zemtra {

// A server's traffic counters: only atomic adds and loads, 0 when it is made, never reset (a
// restart of the server keeps them).
struct TrafficCounters {
    std::atomic<std::int64_t> Requests{0};
    std::atomic<std::int64_t> SavedEstTok{0};
    std::atomic<std::int64_t> Compressions{0};
    std::atomic<std::int64_t> TotalTokens{0};
};

// What a server counts of its traffic: the counters and the token samples of the rate.
class TrafficStatistics {
public:
    TrafficCounters counters;

    // Adds tokens a reply reported to TotalTokens and the samples.
    void recordTokens(std::int64_t tokens);
    double tokenRate() const;
    // Counters, rate and the upstreams as they may be shown; Running and Addr are the server's
    // to fill.
    Stats read(const UpstreamMap& upstreams) const;

private:
    UsageSamples samples_;
};

}  // namespace zemtra
