#pragma once
// Summary requests in the Responses and Messages formats, for upstreams that may speak only
// the client's own API.

#include <cstdint>
#include <string>
#include <string_view>

#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

// The canonical JSON body asking the model for a summary of `text` in at most maxTokens, not
// streamed and not stored.
std::string nativeSummaryBody(ApiFormat format, std::string_view model, std::string_view text,
                              std::int64_t maxTokens);

// A summary request that goes on from the conversation as the server last saw it: the client's
// body with `conversation` as its list, then one user turn asking for the summary, tools kept
// but not to be called, so that a server caching the prompt's prefix processes only that turn.
std::string nativeConversationSummaryBody(ApiFormat format, const json::Value& clientBody, json::Array conversation,
                                          std::int64_t maxTokens);

// The text of a Responses or Messages reply: its output_text or text parts, joined and trimmed;
// empty when the body is neither.
std::string nativeReplyText(std::string_view body);

}  // namespace zemtra
