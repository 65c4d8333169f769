#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra {

// The cached summary of one conversation. Every field is read and written under mu, which
// a request holds across its summary request.
struct SessionState {
    std::mutex mu;
    std::string sumText;
    std::int64_t sumLen = 0;  // leading messages the summary stands for
    std::string prefixHash;   // hashPrefix of those messages when the summary was made
    // Per summarised message, the SHA-256 of its canonical JSON and, for a "tool" message,
    // of the message without its content: the prefix check tells by them a duplicate output
    // that the proxy's own pruning blanked since from an edit by the client.
    struct Digests {
        std::array<unsigned char, 32> whole{};
        std::optional<std::array<unsigned char, 32>> withoutContent;
    };
    std::vector<Digests> messageDigests;
};

// Conversation key to state, for the life of the process.
class Sessions {
public:
    // The state of the key, created empty by the first caller; concurrent first callers
    // get the same state.
    std::shared_ptr<SessionState> loadOrStore(const std::string& key);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<SessionState>> states_;
};

extern Sessions sessions;

// The conversation key: the first 12 hex digits of SHA-256 over the canonical JSON of the
// first two messages after the leading system messages.
std::string fingerprint(std::span<const json::Value> messages);
// SHA-256 of the canonical JSON list of the first k messages, as 64 hex digits.
std::string hashPrefix(std::span<const json::Value> messages, std::size_t k);

struct CompressResult {
    std::int64_t count = 0;  // messages the summary used stands for; 0 when none was used
    bool fresh = false;      // this call made a new summary
};

// The summary stage. When a summary is used, `messages` is replaced by the rebuilt list:
// head, summary message, preserved list-content messages, the rest. `messageSizes`, when
// not empty, holds the canonical size of each message, so the span need not be sized again.
CompressResult maybeCompress(json::Array& messages, const UpstreamUrl* upstream, std::string_view model,
                             std::string_view path, std::string_view authorization,
                             std::span<const std::size_t> messageSizes = {});

}  // namespace zemtra
