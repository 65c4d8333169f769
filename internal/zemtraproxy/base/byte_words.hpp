#pragma once
// Eight bytes at a time: the searches through long texts (request bodies, tool outputs) test
// a whole word for the bytes they look for before going byte by byte.

#include <cstdint>
#include <cstring>

namespace zemtra::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHigh = 0x8080808080808080u;

inline std::uint64_t load(const void* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Bit 7 set in each byte of w equal to c. A byte above a flagged one may be flagged too (a
// borrow), so only the lowest flag is exact: these find candidates, never miss one.
constexpr std::uint64_t flagBytes(std::uint64_t w, unsigned char c) noexcept {
    const std::uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
}

// Bit 7 set in each byte of w below n (n at most 0x80), with the same caveat.
constexpr std::uint64_t flagBytesBelow(std::uint64_t w, unsigned char n) noexcept {
    return (w - kOnes * n) & ~w & kHigh;
}

}  // namespace zemtra::words
