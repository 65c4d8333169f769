#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zemtraproxy/json/value.hpp"

namespace zemtra::json {

// The canonical form: compact, members in byte order of their names, <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, numbers as kept.
void writeCanonical(const Value& value, std::string& out);
std::string toCanonical(const Value& value);
// The byte length of the canonical form, without writing it.
std::size_t canonicalSize(const Value& value);
// One string in canonical form, quotes included.
void writeString(std::string_view text, std::string& out);

}  // namespace zemtra::json
