#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

// The fixed instruction in front of every text to summarise.
extern const std::string_view kSummaryPrompt;

// Messages as plain text for the summarizer: one "label:\nbody\n\n" block per element.
std::string renderForSummary(std::span<const json::Value> messages);

// The canonical JSON body of a summary request.
std::string summaryRequestBody(std::string_view model, std::string_view text, std::int64_t maxTokens);

struct SummaryResult {
    std::string summary;
    Error error;
};

// Asks the upstream's own model for a summary with one chat-completion request to
// scheme://host + path. Every failure comes back as an error text; nothing is logged. The
// request is not tied to the client's: only the stop (the program ending) cuts it short.
SummaryResult summarizeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                   std::string_view text, std::string_view authorization, std::stop_token stop);

using SummarizeFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                std::string_view model, std::string_view text,
                                                std::string_view authorization, std::stop_token stop)>;

// The one way the summary stage reaches the summarizer; tests put a fake in its place.
extern SummarizeFn summarize;

// The canonical JSON body of a summary request that goes on from the conversation as the
// server last saw it: those messages, then one user turn asking for the summary, with the
// client's tools, so that a server caching the prompt's prefix processes only that turn.
std::string conversationSummaryBody(std::string_view model, std::span<const json::Value> conversation,
                                    const json::Value* tools, std::int64_t maxTokens);
// Sends a summary request body as summarizeViaUpstream does.
SummaryResult summarizeBodyViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                       std::string_view authorization, std::stop_token stop);
using SummarizeBodyFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                    std::string body, std::string_view authorization,
                                                    std::stop_token stop)>;
extern SummarizeBodyFn summarizeBody;

// A summary request in the Responses or Messages format: sent as summarizeBodyViaUpstream sends
// one, with these headers (the client's credentials and API version), its reply read in the
// same format.
using SummaryHeaders = std::vector<std::pair<std::string, std::string>>;
SummaryResult summarizeNativeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                         const SummaryHeaders& headers, std::stop_token stop);

}  // namespace zemtra
