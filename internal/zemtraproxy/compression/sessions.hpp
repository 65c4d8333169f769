#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra {

struct CompressionContext;
struct StableStretch;
class SharedSessions;

// What a conversation keeps between its requests: its summary and, while it is served with a
// stable prefix, what it last forwarded. Copies of the proxy that share a store share this,
// and only this.
struct SessionState {
    SessionState();
    ~SessionState();
    SessionState(SessionState&&) noexcept;
    SessionState& operator=(SessionState&&) noexcept;

    std::string sumText;
    std::int64_t sumLen = 0;  // leading messages the summary stands for
    std::string prefixHash;   // hashPrefix of those messages when the summary was made
    // Per summarised message, the SHA-256 of its canonical JSON and, for a "tool" message,
    // of the message without its content: the prefix check tells by them a duplicate output
    // that the proxy's own pruning blanked since from an edit by the client.
    struct Digests {
        std::array<unsigned char, 32> whole{};
        std::optional<std::array<unsigned char, 32>> withoutContent;
        bool operator==(const Digests&) const = default;
    };
    std::vector<Digests> messageDigests;
    // Set while the conversation is served with a stable prefix.
    std::unique_ptr<StableStretch> stretch;

    // About the bytes the state holds.
    std::size_t footprint() const;
};

// Whether this copy may ask for the conversation's summary now. Copies that share a store
// summarise one at a time: while another holds the summary, a request goes on with what is
// there rather than wait.
class SummaryClaim {
public:
    virtual ~SummaryClaim() = default;
    virtual bool take() = 0;
};

// One conversation of the store: its state, which version of the shared record that state is,
// and its turn. One request of the conversation at a time holds the turn, across its summary
// request; only the holder reads or writes the state. The others wait for the turn as queued
// work, holding no thread.
class Conversation {
public:
    SessionState state;
    std::uint64_t version = 0;  // of the shared record the state is; 0: none

    // Runs `work` here when the turn is free; else queues it, and the holder that lets go
    // hands it to `run`.
    void takeTurn(const Executor& run, std::function<void()> work);
    // Lets go of the turn: the next queued work gets it.
    void passTurn();
    bool turnHeld();

private:
    std::mutex turnMu_;
    bool taken_ = false;
    std::deque<std::function<void()>> waiting_;
};

// What the store of conversations may hold before the least recently used go: tens of
// thousands of summaries.
inline constexpr std::size_t kSessionStoreBytes = std::size_t{64} << 20;

// Conversation key to state, bounded by the bytes the states hold: past the bound the least
// recently used conversation goes, never one whose turn is held (and so none whose summary is
// in flight). A conversation that comes back after that starts afresh, as after a restart, or
// from the shared store when there is one.
class Sessions {
public:
    explicit Sessions(std::size_t maxBytes = kSessionStoreBytes) : maxBytes_(maxBytes) {}

    // The state of the key, created empty by the first caller; concurrent first callers
    // get the same state.
    std::shared_ptr<Conversation> loadOrStore(const std::string& key);
    using TurnWork = std::function<void(SessionState&, SummaryClaim&)>;
    // Runs `work` on the key's state once its turn is held: here when it is free, else as
    // queued work on `run`. With a shared store, the turn loads the state from it first (unless
    // this copy holds its latest version) and saves what `work` left after; a store that does
    // not answer leaves the turn to this copy's memory. Then counts the state's bytes anew and
    // passes the turn on.
    void withTurn(const std::string& key, const Executor& run, TurnWork work,
                  const std::shared_ptr<SharedSessions>& shared = nullptr);

    std::size_t bytes();
    std::size_t count();

private:
    // The state of the key, whose turn the caller holds, is counted anew, and the least
    // recently used states go while the store holds more than its bound.
    void update(const std::string& key, Conversation& conversation);

    struct Entry {
        std::shared_ptr<Conversation> state;
        std::list<std::string>::iterator recency;
        std::size_t bytes = 0;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> states_;
    std::list<std::string> recency_;  // keys, most recently used first
    std::size_t bytes_ = 0;
    const std::size_t maxBytes_;
};

// The first 12 hex digits of SHA-256 over the canonical JSON of the first two messages after
// the leading system messages.
std::string fingerprint(std::span<const json::Value> messages);

// The credentials a request carries (the values of its Authorization and API-key headers), to
// tell its owner by; never stored or logged as they are.
std::string credentialOf(const Headers& headers);
// Whose conversations they are, as 64 hex digits: SHA-256 over the upstream, the model and the
// SHA-256 of the credential. Requests that differ in any of them never share a conversation.
std::string conversationOwner(const UpstreamUrl& upstream, std::string_view model, std::string_view credential);
// The conversation key: the first 16 hex digits of SHA-256 over the owner and the canonical
// JSON of the first two messages after the leading system messages.
std::string conversationKey(std::span<const json::Value> messages, std::string_view owner);
// SHA-256 of the canonical JSON list of the first k messages, as 64 hex digits.
std::string hashPrefix(std::span<const json::Value> messages, std::size_t k);

struct CompressResult {
    std::int64_t count = 0;  // messages the summary used stands for; 0 when none was used
    bool fresh = false;      // this call made a new summary
};

// Where a summary request of the stage goes, and what may end it.
struct SummaryTarget {
    const UpstreamUrl* upstream = nullptr;  // null: no summary
    std::string model;
    std::string path;
    std::string authorization;
    std::stop_token stop;
    const json::Value* tools = nullptr;  // the client's, for a summary request that reuses its prompt
    // Asks for a summary of a text in the client's own format, for requests not in the chat
    // format; the chat summary request otherwise.
    std::function<SummaryResult(std::string_view text)> ask;
    // Asks for it going on from the forwarded conversation, in the client's own format.
    std::function<SummaryResult(std::span<const json::Value> conversation)> askConversation;
    // conversationOwner of the request; made from the upstream, model and authorization when empty.
    std::string owner;
};

// The summary stage. When a summary is used, `messages` is replaced by the rebuilt list:
// head, summary message, preserved list-content messages, the rest. `messageSizes`, when
// not empty, holds the canonical size of each message, so the span need not be sized again.
// `done` comes on this thread, or on one of `run`'s when the conversation's turn was taken;
// `messages`, `messageSizes` and the upstream must last until then.
void maybeCompressAsync(json::Array& messages, const CompressionContext& context, SummaryTarget target,
                        std::span<const std::size_t> messageSizes, const Executor& run,
                        std::function<void(CompressResult)> done);
// The same, waiting for the result on the caller's thread.
CompressResult maybeCompress(json::Array& messages, const CompressionContext& context, const UpstreamUrl* upstream,
                             std::string_view model,
                             std::string_view path, std::string_view authorization,
                             std::span<const std::size_t> messageSizes = {});

}  // namespace zemtra
