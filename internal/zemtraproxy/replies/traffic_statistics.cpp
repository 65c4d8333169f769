/*
 * Feeds reported tokens to a running total and to timed samples, and copies both into a record.
 * Counters load one by one, so a record read during traffic may mix moments.
 */
#include "zemtraproxy/replies/traffic_statistics.hpp"

namespace zemtra {

void TrafficStatistics::recordTokens(std::int64_t tokens) {
    // A zero sample could become the oldest and stretch the rate's time span.
    if (tokens == 0) return;
    counters.TotalTokens.fetch_add(tokens);
    samples_.record(tokens, UsageSamples::Clock::now());
}

double TrafficStatistics::tokenRate() const { return samples_.rate(UsageSamples::Clock::now()); }

Stats TrafficStatistics::read(const UpstreamMap& upstreams) const {
    Stats stats;
    stats.Upstreams = displayUpstreams(upstreams);
    stats.Requests = counters.Requests.load();
    stats.SavedEstTok = counters.SavedEstTok.load();
    stats.Compressions = counters.Compressions.load();
    stats.TotalTokens = counters.TotalTokens.load();
    stats.TokensPerSec = tokenRate();
    return stats;
}

}  // namespace zemtra
