#include "zemtraproxy/base/text_cuts.hpp"

#include "zemtraproxy/base/utf8.hpp"

namespace zemtra {

namespace {

struct Decoded {
    char32_t code;
    std::size_t size;  // 1 with kInvalid for a byte that starts no valid sequence
};

constexpr char32_t kInvalid = 0xFFFFFFFF;  // no code point

Decoded decodeFront(std::string_view text) noexcept {
    const utf8::Sequence sequence = utf8::decodeFront(text);
    if (sequence.size == 0) return {kInvalid, 1};
    return {sequence.code, sequence.size};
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
