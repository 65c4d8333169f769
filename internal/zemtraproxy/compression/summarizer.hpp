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
                                   std::string_view text, std::int64_t maxTokens, std::string_view authorization,
                                   std::stop_token stop);

// The canonical JSON body of a summary request that goes on from the conversation as the
// server last saw it: those messages, then one user turn asking for the summary, with the
// client's tools, so that a server caching the prompt's prefix processes only that turn.
std::string conversationSummaryBody(std::string_view model, std::span<const json::Value> conversation,
                                    const json::Value* tools, std::int64_t maxTokens);
// Sends a summary request body as summarizeViaUpstream does.
SummaryResult summarizeBodyViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                       std::string_view authorization, std::stop_token stop);

// A summary request in the Responses or Messages format: sent as summarizeBodyViaUpstream sends
// one, with these headers (the client's credentials and API version), its reply read in the
// same format.
using SummaryHeaders = std::vector<std::pair<std::string, std::string>>;
SummaryResult summarizeNativeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                         const SummaryHeaders& headers, std::stop_token stop);

// The one way the summary stage reaches a summarizer, so that the whole of it can be exchanged:
// the server's asks the upstream's own model; tests and a store of summaries elsewhere bring
// their own.
class Summarizer {
public:
    virtual ~Summarizer() = default;
    // A summary of `text` by `model`, in at most `maxTokens` tokens.
    virtual SummaryResult summarize(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                    std::string_view text, std::int64_t maxTokens, std::string_view authorization,
                                    std::stop_token stop) = 0;
    // The summary a whole request body asks for.
    virtual SummaryResult summarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                        std::string_view authorization, std::stop_token stop) = 0;
    // The summary a request body in the Responses or Messages format asks for.
    virtual SummaryResult summarizeNative(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                          const SummaryHeaders& headers, std::stop_token stop) = 0;
};

// Asks the upstream: summarizeViaUpstream, summarizeBodyViaUpstream, summarizeNativeViaUpstream.
class UpstreamSummarizer final : public Summarizer {
public:
    SummaryResult summarize(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                            std::string_view text, std::int64_t maxTokens, std::string_view authorization,
                            std::stop_token stop) override;
    SummaryResult summarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                std::string_view authorization, std::stop_token stop) override;
    SummaryResult summarizeNative(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                  const SummaryHeaders& headers, std::stop_token stop) override;
};

using SummarizeFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                std::string_view model, std::string_view text,
                                                std::string_view authorization, std::stop_token stop)>;
using SummarizeBodyFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                    std::string body, std::string_view authorization,
                                                    std::stop_token stop)>;
using SummarizeNativeFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                      std::string body, const SummaryHeaders& headers,
                                                      std::stop_token stop)>;

// A summarizer of callables, for tests and benchmarks; where one is empty the upstream is
// asked. Set them only while no request is served.
class CallbackSummarizer final : public Summarizer {
public:
    SummarizeFn text;
    SummarizeBodyFn body;
    SummarizeNativeFn native;

    SummaryResult summarize(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                            std::string_view text, std::int64_t maxTokens, std::string_view authorization,
                            std::stop_token stop) override;
    SummaryResult summarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                std::string_view authorization, std::stop_token stop) override;
    SummaryResult summarizeNative(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                  const SummaryHeaders& headers, std::stop_token stop) override;
};

}  // namespace zemtra
