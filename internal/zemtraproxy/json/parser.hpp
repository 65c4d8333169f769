#pragma once

#include <string_view>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/json/value.hpp"

namespace zemtra::json {

// Parses one JSON text. Strings keep their bytes as given (invalid UTF-8 is allowed);
// numbers keep their text. Syntax errors, trailing garbage and nesting deeper than
// kMaxDepth are errors, never a crash.
Error parse(std::string_view text, Value& out);

}  // namespace zemtra::json
