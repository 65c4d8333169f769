#pragma once

#include <cstdint>
#include <string>

#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra {

struct ChatOutcome {
    std::int64_t count = 0;  // messages folded into the summary used
    std::string notice;      // non-empty when this request made a fresh summary
};

// The chat stage: prunes and summarises a chat request's body. `body` holds the bytes read
// from the client and is replaced by the canonical re-encoding when anything changed;
// every failure leaves it as it was. `path` is the upstream-side path.
ChatOutcome transformRequest(std::string& body, const std::string& method, const std::string& path,
                             const Headers& headers, const UpstreamUrl& upstream);

}  // namespace zemtra
