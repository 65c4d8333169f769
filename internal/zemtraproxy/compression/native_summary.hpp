#pragma once
// Summary requests in the Responses and Messages formats, for upstreams that may speak only
// the client's own API.

#include <cstdint>
#include <string>
#include <string_view>

#include "zemtraproxy/compression/api_format.hpp"

namespace zemtra {

// The canonical JSON body asking the model for a summary of `text` in at most maxTokens, not
// streamed and not stored.
std::string nativeSummaryBody(ApiFormat format, std::string_view model, std::string_view text,
                              std::int64_t maxTokens);

// The text of a Responses or Messages reply: its output_text or text parts, joined and trimmed;
// empty when the body is neither.
std::string nativeReplyText(std::string_view body);

}  // namespace zemtra
