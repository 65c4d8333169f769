#pragma once

#include <atomic>
#include <cstdint>

#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// Compression tuning read by the chat stages on each request; set only by Apply.
namespace tuning {
extern std::atomic<std::int64_t> keepLast;
extern std::atomic<std::int64_t> pruneAbove;
extern std::atomic<std::int64_t> pruneKeep;
extern std::atomic<std::int64_t> compressThreshold;
extern std::atomic<std::int64_t> compressEvery;
extern std::atomic<std::int64_t> summaryMaxTokens;
extern std::atomic<bool> stripReasoning;
extern std::atomic<bool> stablePrefix;
// With a stable prefix: the estimated tokens a compaction of the grown history must save, and
// at least what share (in percent) of the history it makes the server process again; the
// growth of the history after a summary that makes it due for a refresh.
extern std::atomic<std::int64_t> stableGrowth;
extern std::atomic<std::int64_t> stableRewritePercent;
extern std::atomic<std::int64_t> stableRefresh;
}  // namespace tuning

// The tuning values a filled record selects: its fidelity profile, its counts where they
// are above 0, the threshold capped by the context window.
struct TuningValues {
    std::int64_t keepLast;
    std::int64_t pruneAbove;
    std::int64_t pruneKeep;
    std::int64_t compressThreshold;
    std::int64_t compressEvery;
    std::int64_t summaryMaxTokens;
    bool stripReasoning;
    bool stablePrefix;
    std::int64_t stableGrowth;
    std::int64_t stableRewritePercent;
    std::int64_t stableRefresh;

    // Stores every value in the process-wide tuning.
    void publish() const;
};

TuningValues tuningFor(const Config& filled);

}  // namespace zemtra
