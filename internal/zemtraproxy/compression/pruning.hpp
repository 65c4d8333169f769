#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {

// What the pass puts in place of a tool output that a later identical call made redundant.
inline constexpr std::string_view kDuplicateOutputText =
    "[Zemtra: duplicate tool output pruned; identical later call kept]";

struct PruneCounts {
    std::int64_t dedup = 0;  // tool outputs replaced as duplicates of a later identical call
    std::int64_t err = 0;    // errored tool outputs truncated
    std::int64_t prune = 0;  // long tool outputs cut to head and tail
    std::int64_t cot = 0;    // reasoning members removed
    bool any() const noexcept { return total() != 0; }
    std::int64_t total() const noexcept { return dedup + err + prune + cot; }
    PruneCounts& operator+=(const PruneCounts& other) noexcept {
        dedup += other.dedup;
        err += other.err;
        prune += other.prune;
        cot += other.cot;
        return *this;
    }
};

// With a stable prefix, the newer copy of an identical output goes instead of the older one.
inline constexpr std::string_view kLaterDuplicateOutputText =
    "[Zemtra: duplicate tool output pruned; identical earlier output kept]";

// Which output of repeated identical calls keeps its content: the last one's, or (so that
// history already sent stays as it was) the earliest one identical to the last one's.
enum class DuplicateRule { KeepLast, KeepEarliestIdentical };

// One message the pass changed, and how.
struct MessageEdit {
    std::size_t index = 0;
    PruneCounts counts;
};

// Where the protected tail begins: the last keepLast + 1 messages, and every message after the
// latest assistant message (the outputs answering it, which the model has not seen yet).
std::size_t protectedTailStart(std::span<const json::Value> messages, std::int64_t keepLast);

// The local pruning pass over a chat request's message list. Edits message objects before
// the protected tail in place; never adds, removes or reorders messages. The messages it
// changed go to `edited` when given, in list order.
PruneCounts transformMessages(json::Array& messages, const TuningValues& tuning,
                              std::vector<MessageEdit>* edited = nullptr, DuplicateRule rule = DuplicateRule::KeepLast);
// The same, giving only the indices of the changed messages.
PruneCounts transformMessages(json::Array& messages, const TuningValues& tuning,
                              std::vector<std::size_t>* editedIndices);

}  // namespace zemtra
