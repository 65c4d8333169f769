#pragma once
// What the proxy does with a request, decided once in its plan from the client's method and
// path: the stage and the reply's wrappers read it and decide nothing again.

#include <optional>
#include <string_view>

#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/replies/usage_reader.hpp"

namespace zemtra {

struct RequestKind {
    ApiFormat format = ApiFormat::ChatCompletions;
    bool holdsBody = false;             // the body is read whole for the compression stage
    const UsageShape* usage = nullptr;  // how the reply's usage is read; none is counted without
};

// The kind of a POST whose path (as sent, without the query) ends in a known endpoint;
// nothing for any other request, which goes through untouched.
std::optional<RequestKind> requestKindOf(std::string_view method, std::string_view path);

}  // namespace zemtra
