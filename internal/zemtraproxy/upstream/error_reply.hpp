#pragma once

#include <string>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// Writes the 502 reply for an upstream that gave no reply head, and its log line.
void writeUpstreamError(ReplyWriter& out, const std::string& upstreamName, const std::string& errorText);

}  // namespace zemtra
