#pragma once

#include <cstdint>
#include <span>

#include "zemtraproxy/json.hpp"

namespace zemtra {

// Estimated tokens of a message list: the byte length of its canonical JSON divided by 4.
std::int64_t estTokens(std::span<const json::Value> messages);

}  // namespace zemtra
