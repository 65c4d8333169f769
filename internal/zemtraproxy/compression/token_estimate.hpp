#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zemtraproxy/json/json.hpp"

namespace zemtra {

// Estimated tokens of a message list: the byte length of its canonical JSON divided by 4.
std::int64_t estTokens(std::span<const json::Value> messages);

// The canonical size of each message. A chat request needs three estimates of lists that
// share most messages; sizing each message once and re-sizing only what changed saves
// walking megabytes of history three times.
std::vector<std::size_t> canonicalSizes(std::span<const json::Value> messages);
// estTokens of a list whose messages have these canonical sizes.
std::int64_t estTokensOfSizes(std::span<const std::size_t> sizes);

}  // namespace zemtra
