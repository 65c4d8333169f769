#pragma once
// The chat stage for requests in the Responses and Messages formats: the same pruning,
// summaries and stable prefix, run on the request's chat view and written back onto its
// native items. Items the rules leave alone keep the client's bytes.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

// As transformRequestAsync, for a request of `format` (Responses or Messages). A request the
// stage cannot read with certainty, or one it leaves unchanged, keeps the client's bytes. No
// notice comes back: neither format's stream can carry one its clients would not trip on.
void transformNativeAsync(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                          const std::string& query, const Headers& headers, const UpstreamUrl& upstream, const CompressionContext& context,
                          const Executor& run, std::stop_token stop, std::function<void(ChatOutcome)> done);

}  // namespace zemtra
