#pragma once

#include <cstddef>
#include <string_view>

namespace zemtra {

// The text without Unicode white space at either end; bytes that are not valid UTF-8 are
// never white space.
std::string_view trimSpace(std::string_view text) noexcept;

// At most the first `count` characters: code points of valid UTF-8, each byte of anything
// else counting as one. What error messages quote of a reply body.
std::string_view leadingCharacters(std::string_view text, std::size_t count) noexcept;

}  // namespace zemtra
