/*
 * Sizes messages by their canonical JSON length, with inline media swapped for four bytes a billed
 * token, and turns the summed sizes into a token count.
 */
#include "zemtraproxy/compression/token_estimate.hpp"

#include "zemtraproxy/compression/media_estimate.hpp"

namespace zemtra {

std::int64_t estTokens(std::span<const json::Value> messages) {
    return estTokensOfSizes(estimateSizes(messages));
}

std::size_t estimateSize(const json::Value& message) { return estimateSize(message, json::canonicalSize(message)); }

std::size_t estimateSize(const json::Value& message, std::size_t canonicalSize) {
    const MediaCount media = mediaIn(message);
    if (media.bytes == 0) return canonicalSize;
    // canonicalSize must be that of this same message, or the unsigned subtraction could wrap.
    // Size 1000 with 800 media bytes billed at 100 tokens gives 200 + 400 = 600.
    return canonicalSize - media.bytes + static_cast<std::size_t>(media.tokens) * 4;
}

std::vector<std::size_t> estimateSizes(std::span<const json::Value> messages) {
    std::vector<std::size_t> sizes;
    sizes.reserve(messages.size());
    for (const json::Value& message : messages) sizes.push_back(estimateSize(message));
    return sizes;
}

std::int64_t estTokensOfSizes(std::span<const std::size_t> sizes) {
    // "[" and "]" plus a comma between neighbours; an empty list is "[]".
    std::size_t bytes = sizes.empty() ? 2 : sizes.size() + 1;
    for (const std::size_t size : sizes) bytes += size;
    // Rounds down: sizes 10 and 20 make 33 bytes, so 8 tokens.
    return static_cast<std::int64_t>(bytes / 4);
}

}  // namespace zemtra
