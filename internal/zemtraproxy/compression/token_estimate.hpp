#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zemtraproxy/json/json.hpp"

namespace zemtra {

// Estimated tokens of a message list: the byte length of its canonical JSON divided by 4, with
// inline images and documents counted at what a server bills for them instead of their bytes.
std::int64_t estTokens(std::span<const json::Value> messages);

// The size a message counts for in estimates: its canonical size, each inline media payload
// taken out and four bytes a billed token put in.
std::size_t estimateSize(const json::Value& message);
// The same for a message whose canonical size is known.
std::size_t estimateSize(const json::Value& message, std::size_t canonicalSize);

// The estimate size of each message. A chat request needs three estimates of lists that
// share most messages; sizing each message once and re-sizing only what changed saves
// walking megabytes of history three times.
std::vector<std::size_t> estimateSizes(std::span<const json::Value> messages);
// estTokens of a list whose messages have these estimate sizes.
std::int64_t estTokensOfSizes(std::span<const std::size_t> sizes);

}  // namespace zemtra
