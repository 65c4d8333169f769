#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zemtra::fuzz {

// Reply bytes as the upstream delivered them: one write per chunk.
struct SplitInput {
    std::string_view whole;
    std::vector<std::string_view> chunks;
};

// Layout: one byte whose low three bits give k, then k two-byte little-endian cut offsets
// (taken modulo the body length plus one), then the body. An input too short for its cuts
// is all body in one chunk, so no input is wasted.
inline SplitInput splitInput(std::string_view data) {
    SplitInput in;
    const std::size_t cuts = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % 8;
    const std::size_t header = 1 + 2 * cuts;
    if (data.size() < header) {
        in.whole = data.substr(data.empty() ? 0 : 1);
        in.chunks.push_back(in.whole);
        return in;
    }
    in.whole = data.substr(header);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < cuts; ++i) {
        const auto lo = static_cast<unsigned char>(data[1 + 2 * i]);
        const auto hi = static_cast<unsigned char>(data[2 + 2 * i]);
        at.push_back((lo | (hi << 8)) % (in.whole.size() + 1));
    }
    std::sort(at.begin(), at.end());
    at.push_back(in.whole.size());
    std::size_t from = 0;
    for (const std::size_t to : at) {
        in.chunks.push_back(in.whole.substr(from, to - from));  // empty writes happen too
        from = to;
    }
    return in;
}

}  // namespace zemtra::fuzz
