#pragma once
// Images and documents sent inline (base64) are billed by what they show, not by their bytes:
// estimates count them as a server does.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zemtraproxy/json/json.hpp"

namespace zemtra {

// An image whose size cannot be read from its header.
inline constexpr std::int64_t kImageTokens = 1600;
// A page of a PDF: its text and the picture of it.
inline constexpr std::int64_t kPageTokens = 2400;
// A document of another kind.
inline constexpr std::int64_t kDocumentTokens = 2400;

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a PNG, GIF, JPEG or WebP header gives.
std::optional<ImageSize> imageSize(std::string_view bytes);

// The tokens a server bills for an inline payload of this media type: an image about width x
// height / 750, or kImageTokens when its header gives no size; a PDF kPageTokens a page.
std::int64_t mediaTokens(std::string_view mediaType, std::string_view base64);

// The inline media anywhere in a value: base64 data URLs (chat image_url and file parts,
// Responses input_image and input_file) and Messages base64 sources (image and document
// blocks, in tool results too).
struct MediaCount {
    std::size_t bytes = 0;    // of the payload texts, as they stand in the JSON
    std::int64_t tokens = 0;  // billed for them
};
MediaCount mediaIn(const json::Value& value);

}  // namespace zemtra
