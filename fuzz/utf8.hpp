#pragma once

#include <cstddef>
#include <string_view>

namespace zemtra::fuzz {

// Well-formed UTF-8 (Unicode table 3-7): no overlong forms, no surrogates, nothing above
// U+10FFFF. Canonical writing replaces everything else, so only such text survives a round
// trip byte for byte.
inline bool isValidUtf8(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto within = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = at(i);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (within(c, 0xC2, 0xDF)) {
            len = 2;
        } else if (within(c, 0xE0, 0xEF)) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (within(c, 0xF0, 0xF4)) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < len) return false;
        if (len > 1 && !within(at(i + 1), lo, hi)) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!within(at(i + k), 0x80, 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace zemtra::fuzz
