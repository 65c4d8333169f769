/*
 * Estimates the tokens of images and documents embedded as base64 in a JSON value. mediaIn() walks
 * the value, recognises data URLs and base64 source objects, and adds up the length of their texts
 * and their tokens. mediaTokens() decodes as much of a payload as it needs: the front of an image,
 * to read its size from the header, or the whole of a PDF, to count its pages. Whatever cannot be
 * read falls back to a fixed or size-based figure, so a damaged payload still counts.
 */
#include "zemtraproxy/compression/media_estimate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zemtra {

namespace {

constexpr std::string_view kBase64Marker = ";base64,";
// A PNG, GIF or WebP header sits in the first bytes; a JPEG's frame header may follow metadata.
constexpr std::size_t kHeaderBytes = 64 * 1024;
// About the bytes of one page of a PDF, for one whose pages cannot be counted.
constexpr std::size_t kPageBytes = 50 * 1024;

// Takes both the standard alphabet and the URL-safe one, which differ only in the characters for
// 62 and 63.
int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The first `limit` bytes the text decodes to; decoding stops at the first character that is
// not a base64 digit (padding included).
std::string decodeBase64(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(limit, text.size() / 4 * 3));
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        // Each character adds at most one byte, so testing here keeps the output within `limit`.
        if (out.size() >= limit) break;
        if (c == '\n' || c == '\r') continue;
        const int digit = base64Digit(c);
        if (digit < 0) break;
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        // For "TW" the digits 19 and 22 give 1238 in 12 bits; shifted right by 4 that is 77, 'M',
        // and 4 bits wait for the next digit. Older bits run off the top of `bits` harmlessly, as
        // fewer than 8 are ever pending.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Goes through unsigned char so that bytes from 0x80 up do not turn negative. These readers check
// no bounds; the callers test the length first.
std::uint32_t byteAt(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
std::uint32_t bigEndian16(std::string_view b, std::size_t at) { return byteAt(b, at) << 8 | byteAt(b, at + 1); }
std::uint32_t littleEndian16(std::string_view b, std::size_t at) { return byteAt(b, at) | byteAt(b, at + 1) << 8; }
std::uint32_t littleEndian24(std::string_view b, std::size_t at) {
    return littleEndian16(b, at) | byteAt(b, at + 2) << 16;
}
std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
    return bigEndian16(b, at) << 16 | bigEndian16(b, at + 2);
}

std::optional<ImageSize> jpegSize(std::string_view b) {
    // Skips the two-byte start marker that imageSize() has already matched.
    std::size_t at = 2;
    // Nine bytes reach the end of a frame header's width: marker 2, length 2, precision 1, height
    // 2, width 2.
    while (at + 9 <= b.size()) {
        if (byteAt(b, at) != 0xFF) return std::nullopt;
        const std::uint32_t marker = byteAt(b, at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Start-of-frame markers carry the size; C4 (tables), C8 and CC (coding) do not.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return ImageSize{bigEndian16(b, at + 7), bigEndian16(b, at + 5)};
        // These markers stand alone, with no length field to skip by.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker's: a length of 16 at offset 2
        // leads to offset 20. Even a length of 0 moves on by 2, so the loop ends.
        at += 2 + bigEndian16(b, at + 2);
    }
    return std::nullopt;
}

std::optional<ImageSize> webpSize(std::string_view b) {
    // The furthest read below is the three bytes at 27, hence at least 30.
    if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    // The upper two bits of each field are a scaling hint, not part of the size.
    if (chunk == "VP8 ") return ImageSize{littleEndian16(b, 26) & 0x3FFF, littleEndian16(b, 28) & 0x3FFF};
    if (chunk == "VP8L") {
        // After the signature byte at 20, width and height follow as 14 bits each, stored less
        // one: 1024 x 768 is held as 1023 and 767.
        const std::uint32_t bits = littleEndian16(b, 21) | littleEndian16(b, 23) << 16;
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return ImageSize{littleEndian24(b, 24) + 1, littleEndian24(b, 27) + 1};
    return std::nullopt;
}

// Page objects of a PDF: "/Type /Page" not followed by "s" (that is the page tree).
std::int64_t pdfPages(std::string_view b) {
    std::int64_t pages = 0;
    for (std::size_t at = b.find("/Type"); at != std::string_view::npos; at = b.find("/Type", at + 5)) {
        std::size_t name = at + 5;
        while (name < b.size() && (b[name] == ' ' || b[name] == '\r' || b[name] == '\n' || b[name] == '\t')) ++name;
        if (b.substr(name, 5) != "/Page") continue;
        const std::size_t after = name + 5;
        // Rules out every longer name that goes on with a letter or digit, such as "/PageLabel",
        // while "/Page>>" and "/Page/Parent" count.
        if (after < b.size() && (std::isalnum(static_cast<unsigned char>(b[after])) != 0)) continue;
        ++pages;
    }
    return pages;
}

// The payload of a base64 data URL, and its media type; nothing for any other text.
std::optional<std::pair<std::string_view, std::string_view>> dataUrl(std::string_view text) {
    if (!text.starts_with("data:")) return std::nullopt;
    const std::size_t marker = text.find(kBase64Marker);
    if (marker == std::string_view::npos || marker > 200) return std::nullopt;
    // In "data:image/png;base64,AAAA" the first semicolon is at 14, giving "image/png", and the
    // payload starts at 22. Cutting at the first semicolon also drops parameters such as a
    // charset. Both views point into `text`.
    return std::pair{text.substr(5, text.find(';') - 5), text.substr(marker + kBase64Marker.size())};
}

std::string_view textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? std::string_view(value->asString()) : std::string_view();
}

void addMedia(std::string_view mediaType, std::string_view payload, std::size_t textBytes, MediaCount& count) {
    // For a data URL `textBytes` covers the whole string with its prefix, for a source object just
    // the `data` text.
    count.bytes += textBytes;
    count.tokens += mediaTokens(mediaType, payload);
}

// With a stack of its own, not recursion: a message may nest as deep as the parser allows.
void walk(const json::Value& root, MediaCount& count) {
    std::vector<const json::Value*> pending{&root};
    while (!pending.empty()) {
        const json::Value& value = *pending.back();
        pending.pop_back();
        if (value.isString()) {
            if (const auto url = dataUrl(value.asString()))
                addMedia(url->first, url->second, value.asString().size(), count);
            continue;
        }
        if (value.isArray()) {
            const json::Array& elements = value.asArray();
            for (auto element = elements.rbegin(); element != elements.rend(); ++element) pending.push_back(&*element);
            continue;
        }
        if (!value.isObject()) continue;
        // A Messages source: {"type": "base64", "media_type": ..., "data": ...}.
        const json::Value* data = value.find("data");
        // A matched source is not walked further, so its data is counted once. Without a
        // `media_type` member the object is walked like any other.
        if (textOf(value.find("type")) == "base64" && data != nullptr && data->isString() &&
            value.find("media_type") != nullptr) {
            addMedia(textOf(value.find("media_type")), data->asString(), data->asString().size(), count);
            continue;
        }
        for (const auto& [name, member] : value.asObject()) pending.push_back(&member);
    }
}

}  // namespace

std::optional<ImageSize> imageSize(std::string_view b) {
    // The IHDR chunk comes first in a PNG, with width at 16 and height at 20, both big-endian.
    if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n" && b.substr(12, 4) == "IHDR")
        return ImageSize{bigEndian32(b, 16), bigEndian32(b, 20)};
    if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
        return ImageSize{littleEndian16(b, 6), littleEndian16(b, 8)};
    if (b.size() >= 4 && byteAt(b, 0) == 0xFF && byteAt(b, 1) == 0xD8) return jpegSize(b);
    return webpSize(b);
}

std::int64_t mediaTokens(std::string_view mediaType, std::string_view base64) {
    if (mediaType.starts_with("image/")) {
        const std::optional<ImageSize> size = imageSize(decodeBase64(base64, kHeaderBytes));
        // Also reached when a JPEG's frame header lies beyond the decoded front of the file.
        if (!size || size->width == 0 || size->height == 0) return kImageTokens;
        // 1024 x 768 gives 1048; a 16 x 16 icon would round down to 0 and counts as 1.
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(size->width) * size->height / 750);
    }
    if (mediaType == "application/pdf") {
        // Decoded whole, since page objects may stand anywhere in the file.
        const std::string pdf = decodeBase64(base64, base64.size());
        std::int64_t pages = pdfPages(pdf);
        // Page objects inside compressed streams are not found by the text search. A PDF of 180
        // KiB without visible pages then counts as 3, or 7200 tokens.
        if (pages == 0) pages = static_cast<std::int64_t>(std::max<std::size_t>(1, pdf.size() / kPageBytes));
        return pages * kPageTokens;
    }
    return kDocumentTokens;
}

MediaCount mediaIn(const json::Value& value) {
    MediaCount count;
    walk(value, count);
    return count;
}

}  // namespace zemtra
