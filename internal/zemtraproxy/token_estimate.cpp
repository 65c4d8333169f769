#include "zemtraproxy/token_estimate.hpp"

namespace zemtra {

std::int64_t estTokens(std::span<const json::Value> messages) {
    // "[" and "]" plus a comma between neighbours; an empty list is "[]".
    std::size_t bytes = messages.empty() ? 2 : messages.size() + 1;
    for (const json::Value& message : messages) bytes += json::canonicalSize(message);
    return static_cast<std::int64_t>(bytes / 4);
}

}  // namespace zemtra
