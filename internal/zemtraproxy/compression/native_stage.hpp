#pragma once
// The chat stage for requests in the Responses and Messages formats: the same pruning,
// summaries and stable prefix, run on the request's chat view and written back onto its
// native items. Items the rules leave alone keep the client's bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/settings/tuning.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

using NativeSummarizeFn = std::function<SummaryResult(const UpstreamUrl& upstream, std::string_view path,
                                                      std::string body, const SummaryHeaders& headers,
                                                      std::stop_token stop)>;

// What the stage takes from the server that runs it.
struct NativeStageContext {
    TuningValues tuning;
    std::atomic<std::int64_t>* savedEstTok = nullptr;
    NativeSummarizeFn summarize;  // sends a summary request in the client's format
};

// As transformRequestAsync, for a request of `format` (Responses or Messages). A request the
// stage cannot read with certainty, or one it leaves unchanged, keeps the client's bytes. No
// notice comes back: neither format's stream can carry one its clients would not trip on.
void transformNativeAsync(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                          const Headers& headers, const UpstreamUrl& upstream, const Executor& run,
                          std::stop_token stop, NativeStageContext context, std::function<void(ChatOutcome)> done);

}  // namespace zemtra
