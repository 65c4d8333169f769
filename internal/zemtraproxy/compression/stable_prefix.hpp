#pragma once
// Serving a conversation so that each forwarded message list begins with the one forwarded
// before, byte for byte, between compaction points: a server that caches the prompt's prefix
// then processes only what is new.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

using MessageDigest = std::array<unsigned char, 32>;

// What a conversation last forwarded, and which of the client's messages it stands for.
struct StableStretch {
    std::vector<MessageDigest> clientDigests;  // of the client's messages it stands for
    json::Array forwarded;
    std::vector<std::size_t> forwardedSizes;  // estimate size of each forwarded message
    // forwarded[bodyAt + (i - bodyClient)] is client message i, for i from bodyClient on.
    std::size_t bodyClient = 0;
    std::size_t bodyAt = 0;
    // Client messages before it keep their forwarded form until the list is rebuilt.
    std::size_t frozenEnd = 0;
    // The pruning edits the forwarded list holds: those the summary folded, and per message of
    // the body.
    PruneCounts foldedEdits;
    std::vector<PruneCounts> bodyEdits;
    // A server refused a compaction for the reasoning it left out: the conversation compacts only
    // at a turn of the person, when no tool loop waits on that reasoning.
    bool personTurnsOnly = false;
    std::uint64_t version = 0;  // grows with each request served from it

    // About the bytes it holds: the forwarded messages as a tree take some twice their
    // canonical size.
    std::size_t footprint() const;
};

// The client's chat request as the stable stage takes it: the message list already pruned
// in place, and what was known of it before.
struct StableInput {
    std::string key;                     // the conversation key of the client's list
    std::vector<MessageDigest> digests;  // of each client message before pruning
    std::vector<std::size_t> sizes;      // estimate size of each message after pruning
    std::vector<MessageEdit> edits;      // what the pruning changed
    // Per client message, whether it holds reasoning a server signed (empty: none does). A
    // server may bind such reasoning to all that stood before it in the request, so a compaction
    // leaves it out from where it rewrites on.
    std::vector<bool> signedReasoning;
    // The client's list before pruning, when it holds signed reasoning: a conversation new to
    // the stage then goes on as the client wrote it, since what the server saw before it is not
    // known.
    std::optional<json::Array> unpruned;
    std::vector<std::size_t> unprunedSizes;
    bool personTurn = true;  // the last message is a turn of the person, not tool results
};

// What a conversation goes on from when the server refuses the list forwarded for the signed
// reasoning it holds: the list to send instead, and what the conversation then holds.
struct StableFallback {
    json::Array forwarded;
    std::int64_t count = 0;  // client messages the summary in it stands for
    std::unique_ptr<StableStretch> stretch;
    std::string sumText;
    std::int64_t sumLen = 0;
    std::string prefixHash;
    std::uint64_t replaces = 0;  // the version of the stretch it takes the place of
};

struct StableResult {
    std::int64_t count = 0;  // client messages the summary used stands for
    bool fresh = false;      // this request made a new summary
    PruneCounts edits;       // the pruning edits the forwarded list holds
    // Estimated tokens of the list to forward; below 0 when the stage failed and the client's
    // bytes go on as they came.
    std::int64_t afterTokens = 0;
    // When the list leaves out signed reasoning a server may insist on (a compaction in a
    // conversation that holds it), or holds signed reasoning bound to a history the proxy never
    // saw: the list to send once instead should the server refuse it for its reasoning, and, to
    // call then, what makes the conversation go on from that list.
    std::shared_ptr<StableFallback> fallback;
    std::function<void()> refused;
};

// SHA-256 of each message's canonical JSON, with the estimate sizes (token_estimate.hpp).
std::vector<MessageDigest> messageDigests(std::span<const json::Value> messages, std::vector<std::size_t>& sizes);

// The chat stage's summary step with a stable prefix. `messages` becomes the list to forward,
// which the conversation takes back once `done` returns: the body must be written from it
// within `done`. `done` comes on this thread, or on one of `run`'s when the conversation's turn
// was taken; `messages` and the upstream must last until then.
void stableCompressAsync(json::Array& messages, const CompressionContext& context, SummaryTarget target,
                         StableInput input, const Executor& run, std::function<void(StableResult)> done);

}  // namespace zemtra
