#pragma once

#include <cstdint>
#include <string>

#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// The compression tuning the chat stage reads: what a filled record selects, its fidelity
// profile, its counts where they are above 0, the threshold capped by the context window.
struct TuningValues {
    std::int64_t keepLast;
    std::int64_t pruneAbove;
    std::int64_t pruneKeep;
    std::int64_t compressThreshold;
    std::int64_t compressEvery;
    std::int64_t summaryMaxTokens;
    bool stripReasoning;
    bool stablePrefix;
    // With a stable prefix: the estimated tokens a compaction of the grown history must save, and
    // at least what share (in percent) of the history it makes the server process again; how far
    // back a compaction, once due, reaches (the share an earlier start must still save); the
    // growth of the history after a summary that makes it due for a refresh.
    std::int64_t stableGrowth;
    std::int64_t stableRewritePercent;
    std::int64_t stableReachPercent;
    std::int64_t stableRefresh;
};

TuningValues tuningFor(const Config& filled);

// What empty counts stand for under each fidelity profile, as canonical JSON for the settings
// page: {"high": {"compressThreshold": ..., ...}, "compact": {...}}. The page shows these
// instead of numbers of its own.
std::string tuningDefaultsJson();

}  // namespace zemtra
