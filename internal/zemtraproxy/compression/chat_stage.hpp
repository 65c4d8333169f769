#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

// A request the server may refuse for the signed reasoning it holds or lacks: the body to send
// once instead when it does, and what the conversation learns from that refusal.
struct ReasoningRetry {
    std::string body;
    std::function<void()> refused;
};

struct ChatOutcome {
    std::int64_t count = 0;  // messages folded into the summary used
    std::string notice;      // non-empty when this request made a fresh summary
    std::shared_ptr<ReasoningRetry> retry;  // null: a refusal goes to the client as it came
};

// The chat stage: prunes and summarises the body of a request in `format`, as its plan
// decided. `body` holds the bytes read from the client and is replaced by the canonical
// re-encoding when anything changed; every failure leaves it as it was. `path` is the
// upstream-side path. A summary request made for it ends early only by `stop`.
//
// `done` comes on this thread, or on one of `run`'s when the request waited for its
// conversation's turn; every argument, and what the context refers to, must last until then.
// `query` is the client's query string (without "?"), which summary requests in the client's own
// format carry as well.
void transformRequestAsync(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                           const std::string& query, const Headers& headers, const UpstreamUrl& upstream,
                           const CompressionContext& context, const Executor& run, std::stop_token stop,
                           std::function<void(ChatOutcome)> done);
// The same, waiting for the outcome on the caller's thread.
ChatOutcome transformRequest(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                             const Headers& headers, const UpstreamUrl& upstream, const CompressionContext& context,
                             const std::string& query = {});

}  // namespace zemtra
