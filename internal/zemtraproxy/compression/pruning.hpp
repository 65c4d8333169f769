#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zemtraproxy/json/json.hpp"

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
};

// The local pruning pass over a chat request's message list. Edits message objects before
// the protected tail in place; never adds, removes or reorders messages. The indices of the
// messages it changed go to `edited` when given.
PruneCounts transformMessages(json::Array& messages, std::vector<std::size_t>* edited = nullptr);

}  // namespace zemtra
