#pragma once
// A conversation's state as the bytes copies of the proxy share.

#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/compression/sessions.hpp"

namespace zemtra {

// Everything the state holds, in a form a copy of the same build reads back whole: the
// forwarded messages as their canonical JSON, so every copy forwards the same bytes.
std::string encodeSessionState(const SessionState& state);
// The state the bytes hold; an error, and `state` untouched, when they do not read whole.
Error decodeSessionState(std::string_view bytes, SessionState& state);

}  // namespace zemtra
