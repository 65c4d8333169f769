/*
 * Keeps a conversation's summary between requests and puts it in place of the older messages of
 * the next one. maybeCompressAsync derives a key from the owner and the opening messages, Sessions
 * finds or creates the Conversation under it, and compressInTurn works on its state while the turn
 * is held: it checks the old summary against the messages, makes a new one when enough has
 * gathered, and rebuilds the list. The turn guards a conversation's state, while the mutex of
 * Sessions guards the map, the recency list and the byte count, and is not held during summary
 * work.
 */
#include "zemtraproxy/compression/sessions.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/sha256.hpp"
#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/shared_turn.hpp"
#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/compression/summary_steps.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {


// Defined here because the header only forward-declares StableStretch, and a unique_ptr needs the
// complete type to destroy it.
SessionState::SessionState() = default;
SessionState::~SessionState() = default;
SessionState::SessionState(SessionState&&) noexcept = default;
SessionState& SessionState::operator=(SessionState&&) noexcept = default;

std::size_t SessionState::footprint() const {
    std::size_t bytes = sizeof(*this) + sumText.capacity() + prefixHash.capacity() +
                        messageDigests.capacity() * sizeof(Digests);
    if (stretch) bytes += stretch->footprint();
    return bytes;
}

void Conversation::takeTurn(const Executor& run, std::function<void()> work) {
    {
        std::lock_guard lock(turnMu_);
        // A flag rather than a held mutex marks the turn, so it can pass between threads and
        // waiting requests block none. The queued wrapper keeps its own copy of `run`, as the
        // caller's may be gone by then.
        if (taken_) {
            waiting_.push_back([run, work = std::move(work)]() mutable { run(std::move(work)); });
            return;
        }
        taken_ = true;
    }
    // Runs outside the lock: the work ends in passTurn, which locks the same non-recursive mutex.
    work();
}

void Conversation::passTurn() {
    std::function<void()> next;
    {
        std::lock_guard lock(turnMu_);
        if (waiting_.empty()) {
            taken_ = false;
            return;
        }
        // `taken_` stays true during the handover, so a request arriving now queues behind the
        // others instead of overtaking `next`.
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next();  // the turn goes on to it, taken
}

bool Conversation::turnHeld() {
    std::lock_guard lock(turnMu_);
    return taken_;
}

std::shared_ptr<Conversation> Sessions::loadOrStore(const std::string& key) {
    std::lock_guard lock(mu_);
    // A new entry counts 0 bytes until its first turn ends and update() measures it. The stored
    // list iterator makes later moves to the front constant-time, since splice keeps it valid.
    auto [it, inserted] = states_.try_emplace(key);
    if (inserted) {
        it->second.state = std::make_shared<Conversation>();
        recency_.push_front(key);
        it->second.recency = recency_.begin();
    } else {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
    }
    return it->second.state;
}

void Sessions::withTurn(const std::string& key, const Executor& run, TurnWork work,
                        const std::shared_ptr<SharedSessions>& shared) {
    std::shared_ptr<Conversation> conversation = loadOrStore(key);
    // Taken before the pointer moves into the lambda. That captured pointer keeps the conversation
    // alive even if the store drops it while the work is queued.
    Conversation& held = *conversation;
    held.takeTurn(run, [this, key, conversation = std::move(conversation), work = std::move(work), shared] {
        // Declared before `turn`, so it is destroyed after it: the lease on the shared record ends
        // first, then the bytes are counted and the turn passes. If `work` throws, the save is
        // skipped but all of this still happens.
        struct Finally {
            Sessions& store;
            const std::string& key;
            Conversation& conversation;
            ~Finally() {  // whatever happens, the turn goes on
                // An exception leaving a destructor would end the process, and would also skip
                // passTurn and strand the queued requests.
                try {
                    store.update(key, conversation);
                } catch (...) {
                }
                conversation.passTurn();
            }
        } finally{*this, key, *conversation};
        SharedTurn turn(key, *conversation, shared.get());
        turn.load();
        work(conversation->state, turn);
        turn.save();
    });
}

void Sessions::update(const std::string& key, Conversation& conversation) {
    // Measured before locking: the caller holds the turn, so nobody else changes the state.
    const std::size_t footprint = sizeof(conversation) + conversation.state.footprint();
    std::lock_guard lock(mu_);
    const auto it = states_.find(key);
    // The pointer is compared as well as the key, because the conversation may have been dropped
    // and another created under the same key.
    if (it != states_.end() && it->second.state.get() == &conversation) {  // not dropped meanwhile
        // The old count is part of the total, so the subtraction cannot wrap: with 1000 in all and
        // an entry going from 300 to 500, the total becomes 1200.
        bytes_ = bytes_ - it->second.bytes + footprint;
        it->second.bytes = footprint;
    }
    // Walks from the least recently used end. With keys A, B, C, C held and B free, C is passed
    // over, B is erased, `victim` points at C again and the next step back reaches A. The total
    // may stay above the bound when what is left is held.
    for (auto victim = recency_.end(); bytes_ > maxBytes_ && victim != recency_.begin();) {
        --victim;
        // Used without a check for end(): `states_` and `recency_` must hold the same keys, so
        // both are changed together under `mu_`.
        const auto entry = states_.find(*victim);
        if (entry->second.state.get() == &conversation || entry->second.state->turnHeld()) continue;
        bytes_ -= entry->second.bytes;
        states_.erase(entry);
        victim = recency_.erase(victim);
    }
}

std::size_t Sessions::bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t Sessions::count() {
    std::lock_guard lock(mu_);
    return states_.size();
}

namespace {

using Digest = Sha256::Digest;

Digest digestOf(const json::Value& value) { return Sha256::of(json::toCanonical(value)); }

// SHA-256 of the canonical JSON list of the given messages, as lower-case hex.
std::string hashList(std::span<const json::Value> messages) {
    constexpr std::size_t kChunk = 64 * 1024;
    Sha256 sha;
    std::string buffer = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) buffer += ',';
        json::writeCanonical(messages[i], buffer);
        // Feeding the hash in pieces gives the same digest as one long string, while the buffer
        // stays near 64 KiB plus one message. An empty list hashes as "[]".
        if (buffer.size() >= kChunk) {
            sha.update(buffer);
            buffer.clear();
        }
    }
    buffer += ']';
    sha.update(buffer);
    return hexOf(sha.finish());
}

SessionState::Digests digestsOf(const json::Value& message) {
    SessionState::Digests digests{digestOf(message), std::nullopt};
    // The second digest lets the prefix check see that only the content of a tool output changed.
    // Other messages get none.
    if (isToolResult(message) && message.isObject()) {
        json::Object rest;
        for (const auto& [name, value] : message.asObject()) {
            if (name != "content") rest.set(name, value);
        }
        digests.withoutContent = digestOf(json::Value(std::move(rest)));
    }
    return digests;
}

// Notes what the summary of the first `sumLen` messages stands for, for the prefix check.
void rememberPrefix(SessionState& state, std::span<const json::Value> messages, std::int64_t sumLen) {
    // Must not exceed the number of messages: hashPrefix clamps its count, but the loop below
    // indexes directly.
    const auto count = static_cast<std::size_t>(sumLen);
    state.prefixHash = hashPrefix(messages, count);
    state.messageDigests.clear();
    state.messageDigests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) state.messageDigests.push_back(digestsOf(messages[i]));
}

// Whether the first sumLen messages are still those the summary stands for. Rule: they are
// when their hash is unchanged, or when every message that changed is a tool output that
// the proxy's own pruning has since replaced as a duplicate (its call was repeated later)
// and is otherwise unchanged; `renewed` then takes the hash and digests the state should
// hold from now on. Any other change is the client's and resets the summary.
struct RenewedPrefix {
    std::string hash;
    std::vector<std::pair<std::size_t, Digest>> digests;  // message, its whole digest now
};

bool prefixStillHolds(std::span<const json::Value> messages, const SessionState& state,
                      std::optional<RenewedPrefix>& renewed) {
    const auto count = static_cast<std::size_t>(state.sumLen);
    std::string hash = hashPrefix(messages, count);
    if (hash == state.prefixHash) return true;
    // The loop below reads one stored digest per message, so without a full set a changed hash
    // counts as a change by the client.
    if (state.messageDigests.size() != count) return false;
    RenewedPrefix changed{std::move(hash), {}};
    for (std::size_t i = 0; i < count; ++i) {
        const Digest whole = digestOf(messages[i]);
        if (whole == state.messageDigests[i].whole) continue;
        const json::Value* content = messages[i].find("content");
        // The stored `withoutContent` must be present: for a message that is no tool output both
        // sides would be empty and compare equal, and an edit to the duplicate text would pass.
        const bool blankedDuplicate = content != nullptr && content->isString() &&
                                      content->asString() == kDuplicateOutputText &&
                                      state.messageDigests[i].withoutContent &&
                                      digestsOf(messages[i]).withoutContent == state.messageDigests[i].withoutContent;
        if (!blankedDuplicate) return false;
        changed.digests.emplace_back(i, whole);
    }
    // Set only once every changed message has passed. If message 2 of 4 was blanked, it carries
    // the new hash and the single pair of 2 and its new digest.
    renewed = std::move(changed);
    return true;
}

void renewPrefix(SessionState& state, RenewedPrefix renewed) {
    // `withoutContent` needs no renewal, having just been found equal.
    for (const auto& [i, whole] : renewed.digests) state.messageDigests[i].whole = whole;
    state.prefixHash = std::move(renewed.hash);
}

}  // namespace

std::string fingerprint(std::span<const json::Value> messages) {
    const std::size_t i = headLength(messages);
    // With nothing after the head the count is 0, and all such lists share the fingerprint of
    // "[]".
    const std::size_t count = std::min<std::size_t>(2, messages.size() - i);
    return hashList(messages.subspan(i, count)).substr(0, 12);
}

std::string credentialOf(const Headers& headers) {
    std::string credential;
    // The fixed order of names makes the result independent of the order in which the request sent
    // these headers. It is empty when none is present.
    for (const char* name : {"Authorization", "x-api-key", "api-key", "x-goog-api-key"}) {
        for (const std::string_view value : headers.values(name)) {
            credential.append(name).push_back(':');
            credential.append(value).push_back('\n');
        }
    }
    return credential;
}

std::string conversationOwner(const UpstreamUrl& upstream, std::string_view model, std::string_view credential) {
    Sha256 owner;
    for (const std::string_view part : {std::string_view(upstream.scheme), std::string_view(upstream.host),
                                        std::string_view(upstream.path), model}) {
        owner.update(part);
        // The zero byte keeps neighbouring parts apart, so "ab" then "c" differs from "a" then
        // "bc". The length is given because a plain "\0" literal would read as an empty view.
        owner.update(std::string_view("\0", 1));
    }
    owner.update(hexOf(Sha256::of(credential)));
    return hexOf(owner.finish());
}

std::string conversationKey(std::span<const json::Value> messages, std::string_view owner) {
    const std::size_t i = headLength(messages);
    // While only one message follows the head, the key covers that one, so it changes when the
    // second arrives and then stays the same as the conversation grows. A changed head does not
    // alter it.
    const std::size_t count = std::min<std::size_t>(2, messages.size() - i);
    std::string text(owner);
    text += '\0';
    text += '[';
    for (std::size_t m = i; m < i + count; ++m) {
        if (m > i) text += ',';
        json::writeCanonical(messages[m], text);
    }
    text += ']';
    return hexOf(Sha256::of(text)).substr(0, 16);
}

std::string hashPrefix(std::span<const json::Value> messages, std::size_t k) {
    return hashList(messages.first(std::min(k, messages.size())));
}

namespace {

// The stage's work once the conversation's turn is held.
CompressResult compressInTurn(json::Array& messages, std::int64_t older, const std::string& key, SessionState& state,
                              SummaryClaim& claim, const CompressionContext& context, const SummaryTarget& target,
                              std::span<const std::size_t> messageSizes) {
    if (state.stretch) {  // served with a stable prefix until now, where the summary is checked another way
        state.stretch.reset();
        resetSummary(state);
    }
    const std::span<const json::Value> all(messages);
    // The number of leading messages a summary made now would stand for.
    const std::int64_t n = summaryEnd(all, older);
    const std::string tag = "[compress] session " + key + ": ";

    if (state.sumLen > 0) {
        std::optional<RenewedPrefix> renewed;
        // summaryFits comes first, because prefixStillHolds indexes the first `sumLen` messages
        // and relies on the list being that long.
        if (!summaryFits(all, state.sumLen, n) || !prefixStillHolds(all, state, renewed)) {
            logLine(tag + "history before summary changed, resetting");
            resetSummary(state);
        } else if (renewed) {
            renewPrefix(state, std::move(*renewed));
        }
    }

    const std::span<const json::Value> history = all.first(static_cast<std::size_t>(n));
    const std::size_t h = headLength(history);
    const std::span<const json::Value> span = history.subspan(h);

    const auto spanEstimate = [&] {
        // The given sizes are used only when there is exactly one per message; otherwise their
        // indexes would not match the span.
        return messageSizes.size() == messages.size() ? estTokensOfSizes(messageSizes.subspan(h, span.size()))
                                                      : estTokens(span);
    };
    std::int64_t spanTokens = -1;
    bool summarise = false;
    // The first summary waits for enough tokens, later ones for enough new messages: with `sumLen`
    // 40 and `compressEvery` 10, n = 49 keeps the old summary and n = 50 asks for a new one.
    if (state.sumLen == 0) {
        spanTokens = spanEstimate();
        summarise = spanTokens >= context.tuning.compressThreshold;
    } else {
        summarise = n - state.sumLen >= context.tuning.compressEvery;
    }

    if (summarise) {
        if (spanTokens < 0) spanTokens = spanEstimate();
        if (summariseHistory(state, claim, all, n, h, tag, context, target, spanTokens)) {
            // Must come before rebuild, which replaces `messages`: `all` is a view into it, and
            // the digests have to describe the messages as the client sends them.
            rememberPrefix(state, all, n);
            rebuild(messages, h, state);
            return {n, true};
        }
    }

    if (state.sumLen == 0) return {};
    // Also reached when a new summary was due but did not come about: the older one still serves,
    // and the messages after it stay in full.
    rebuild(messages, h, state);
    return {state.sumLen, false};
}

}  // namespace

void maybeCompressAsync(json::Array& messages, const CompressionContext& context, SummaryTarget target,
                        std::span<const std::size_t> messageSizes, const Executor& run,
                        std::function<void(CompressResult)> done) {
    // Signed, so that 8 messages with `keepLast` 10 give -2 and return at once instead of wrapping
    // to a huge count.
    const std::int64_t older = static_cast<std::int64_t>(messages.size()) - context.tuning.keepLast;
    if (older <= 0 || target.model.empty() || target.upstream == nullptr) {
        done({});
        return;
    }
    if (target.owner.empty()) {
        Headers headers;
        // Only the authorization enters an owner made here; a caller that tells clients apart by
        // another header has to set `owner` itself.
        if (!target.authorization.empty()) headers.add("Authorization", target.authorization);
        target.owner = conversationOwner(*target.upstream, target.model, credentialOf(headers));
    }
    std::string key = conversationKey(messages, target.owner);
    // The work may run after this call has returned, so it holds copies of `key` and `context`,
    // but only refers to the messages and their sizes.
    context.sessions.withTurn(key, run, [&messages, older, key, context, target = std::move(target), messageSizes,
                                         done = std::move(done)](SessionState& state, SummaryClaim& claim) {
        CompressResult result;
        try {
            result = compressInTurn(messages, older, key, state, claim, context, target, messageSizes);
        } catch (...) {
            result = {};  // forwarded uncompressed
        }
        // Outside the try, so an exception from `done` cannot lead to a second call. The turn is
        // still held and the shared save still to come, so a `done` that waits for another request
        // of this conversation would wait forever.
        done(result);
    }, context.shared);
}

CompressResult maybeCompress(json::Array& messages, const CompressionContext& context, const UpstreamUrl* upstream,
                             std::string_view model,
                             std::string_view path, std::string_view authorization,
                             std::span<const std::size_t> messageSizes) {
    CallerQueue here;
    CompressResult result;
    // The empty braces are a stop token that never fires. `owner` stays empty and is derived from
    // the other fields.
    SummaryTarget target{upstream, std::string(model), std::string(path), std::string(authorization), {}};
    maybeCompressAsync(messages, context, std::move(target), messageSizes, here.executor(), [&](CompressResult r) {
        result = r;
        here.finish();
    });
    // Locals are captured by reference, so this must not return before `done` has run. When the
    // turn is free, that has happened before this line is reached.
    here.runUntilFinished();
    return result;
}

}  // namespace zemtra
