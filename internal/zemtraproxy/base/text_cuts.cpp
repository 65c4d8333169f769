#include "zemtraproxy/base/text_cuts.hpp"

#include <cstdint>

namespace zemtra {

namespace {

struct Decoded {
    char32_t code;
    std::size_t size;  // 1 with kInvalid for a byte that starts no valid sequence
};

constexpr char32_t kInvalid = 0xFFFFFFFF;  // no code point

// One UTF-8 sequence at the front of `text`: shortest form, no surrogates, at most U+10FFFF.
Decoded decodeFront(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t size = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    if (text.size() < size) return {kInvalid, 1};
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kInvalid, 1};
    return {code, size};
}

bool isSpace(char32_t c) noexcept {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The size of the white-space sequence ending at `end`, or 0. Sequences are at most four
// bytes, so looking back that far finds the one that ends there.
std::size_t spaceEndingAt(std::string_view text, std::size_t end) noexcept {
    for (std::size_t size = 1; size <= 4 && size <= end; ++size) {
        const Decoded d = decodeFront(text.substr(end - size, size));
        if (d.size == size && d.code != kInvalid) return isSpace(d.code) ? size : 0;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) noexcept {
    while (!text.empty()) {
        const Decoded d = decodeFront(text);
        if (d.code == kInvalid || !isSpace(d.code)) break;
        text.remove_prefix(d.size);
    }
    while (const std::size_t size = spaceEndingAt(text, text.size())) text.remove_suffix(size);
    return text;
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) noexcept {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decodeFront(text.substr(at)).size;
    return text.substr(0, at);
}

}  // namespace zemtra
