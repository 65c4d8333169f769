#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zemtra::test {

// Bytes that differ at every position of a short period, so a lost or moved piece shows.
inline std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return bytes;
}

// Field values as one comma-separated value, the way a repeated field reads.
inline std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) out += (out.empty() ? "" : ", ") + value;
    return out;
}

}  // namespace zemtra::test
