#include "zemtraproxy/compression/sessions.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"
#include "zemtraproxy/replies/traffic_counters.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/compression/summary_steps.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {

Sessions sessions;

SessionState::SessionState() = default;
SessionState::~SessionState() = default;

void SessionState::takeTurn(const Executor& run, std::function<void()> work) {
    {
        std::lock_guard lock(turnMu_);
        if (taken_) {
            waiting_.push_back([run, work = std::move(work)]() mutable { run(std::move(work)); });
            return;
        }
        taken_ = true;
    }
    work();
}

void SessionState::passTurn() {
    std::function<void()> next;
    {
        std::lock_guard lock(turnMu_);
        if (waiting_.empty()) {
            taken_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next();  // the turn goes on to it, taken
}

std::shared_ptr<SessionState> Sessions::loadOrStore(const std::string& key) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = states_.try_emplace(key);
    if (inserted) it->second = std::make_shared<SessionState>();
    return it->second;
}

namespace {

// SHA-256 fed in pieces, so hashing a long history never holds its whole encoding.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &size);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(size * 2);
        for (unsigned int i = 0; i < size; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 0xF];
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

using Digest = std::array<unsigned char, 32>;

Digest digestOf(const json::Value& value) {
    const std::string bytes = json::toCanonical(value);
    Digest digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// SHA-256 of the canonical JSON list of the given messages, as lower-case hex.
std::string hashList(std::span<const json::Value> messages) {
    constexpr std::size_t kChunk = 64 * 1024;
    Sha256 sha;
    std::string buffer = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) buffer += ',';
        json::writeCanonical(messages[i], buffer);
        if (buffer.size() >= kChunk) {
            sha.update(buffer);
            buffer.clear();
        }
    }
    buffer += ']';
    sha.update(buffer);
    return sha.hex();
}

bool hasRole(const json::Value& message, std::string_view role) {
    const json::Value* value = message.find("role");
    return value != nullptr && value->isString() && value->asString() == role;
}

bool hasListContent(const json::Value& message) {
    const json::Value* content = message.find("content");
    return content != nullptr && content->isArray();
}

}  // namespace

std::size_t headLength(std::span<const json::Value> messages) {
    std::size_t h = 0;
    while (h < messages.size() && hasRole(messages[h], "system")) ++h;
    return h;
}

bool isToolResult(const json::Value& message) { return hasRole(message, "tool"); }

namespace {

json::Value summaryMessage(const SessionState& state) {
    json::Object message;
    message.set("content", "[Zemtra-proxy: earlier conversation (" + std::to_string(state.sumLen) +
                               " messages) compressed to summary]\n\n" + state.sumText);
    message.set("role", "system");
    return message;
}

// Marks the messages of the summarised span [h, sumLen) that still go upstream after the
// summary message. A message with list content goes, as its content reached the summarizer
// only as a placeholder. Rule: it takes its whole tool round with it (the round is a
// message and the "tool" messages right after it: the assistant message whose tool_calls
// they answer and all their results), so a lifted result never loses its call and a lifted
// call never loses a result. The split never falls inside a round (summaryEnd), so rounds
// lie wholly inside the span; a span without rounds lifts exactly its list-content messages.
std::vector<bool> liftedFromSummary(std::span<const json::Value> messages, std::size_t h, std::size_t sumLen) {
    std::vector<bool> lifted(sumLen, false);
    for (std::size_t start = h; start < sumLen;) {
        std::size_t end = start + 1;
        while (end < sumLen && isToolResult(messages[end])) ++end;
        bool any = false;
        for (std::size_t i = start; i < end && !any; ++i) any = hasListContent(messages[i]);
        if (any) std::fill(lifted.begin() + static_cast<std::ptrdiff_t>(start),
                           lifted.begin() + static_cast<std::ptrdiff_t>(end), true);
        start = end;
    }
    return lifted;
}

}  // namespace

std::size_t rebuild(json::Array& messages, std::size_t h, const SessionState& state) {
    const std::size_t sumLen = static_cast<std::size_t>(state.sumLen);
    // h > sumLen (after an empty-span summary): the rest starts after the head, so no message goes twice.
    const std::size_t restStart = std::max(h, sumLen);

    const std::vector<bool> lifted = liftedFromSummary(messages, h, sumLen);
    const auto preserved = static_cast<std::size_t>(std::count(lifted.begin(), lifted.end(), true));

    json::Array out;
    out.reserve(h + 1 + preserved + (messages.size() - restStart));
    bool anyUser = false;
    const auto take = [&](std::size_t i) {
        anyUser = anyUser || hasRole(messages[i], "user");
        out.push_back(std::move(messages[i]));
    };
    for (std::size_t i = 0; i < h; ++i) take(i);
    const std::size_t summaryAt = out.size();
    out.push_back(summaryMessage(state));
    for (std::size_t i = h; i < sumLen; ++i) {
        if (lifted[i]) take(i);
    }
    for (std::size_t i = restStart; i < messages.size(); ++i) take(i);
    // Some chat templates reject a conversation without a user turn.
    if (!anyUser) out[summaryAt].asObject().set("role", "user");
    const std::size_t restAt = out.size() - (messages.size() - restStart);
    messages = std::move(out);
    return restAt;
}

void resetSummary(SessionState& state) {
    state.sumText.clear();
    state.sumLen = 0;
    state.prefixHash.clear();
    state.messageDigests.clear();
}

namespace {

SummaryResult callSummarizer(const SummaryTarget& target, std::string_view text) {
    try {
        return summarize(*target.upstream, target.path, target.model, text, target.authorization, target.stop);
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
}

SummaryResult callBodySummarizer(const SummaryTarget& target, std::span<const json::Value> conversation) {
    try {
        std::string body =
            conversationSummaryBody(target.model, conversation, target.tools, tuning::summaryMaxTokens.load());
        return summarizeBody(*target.upstream, target.path, std::move(body), target.authorization, target.stop);
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
}

}  // namespace

// Where a summary of the list may end (its sumLen), given older = L - keepLast > 0.
// Rule: the summary stops before the last keepLast + 1 messages, the tail the pruning pass
// protects, so every message it stands for is already in its final pruned form and the
// proxy's own pruning never changes the prefix it is checked against (the leading system
// messages, which pruning never edits, may reach into that tail). And it never ends inside
// a tool round: an end that would leave "tool" messages at the front of the rest moves back
// to the message that called them, so the round goes whole to the rest.
std::int64_t summaryEnd(std::span<const json::Value> messages, std::int64_t older) {
    const auto head = static_cast<std::int64_t>(headLength(messages.first(static_cast<std::size_t>(older))));
    std::int64_t end = std::max(older - 1, head);
    while (end > head && isToolResult(messages[static_cast<std::size_t>(end)])) --end;
    return end;
}

namespace {

SessionState::Digests digestsOf(const json::Value& message) {
    SessionState::Digests digests{digestOf(message), std::nullopt};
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
    const auto count = static_cast<std::size_t>(sumLen);
    state.prefixHash = hashPrefix(messages, count);
    state.messageDigests.clear();
    state.messageDigests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) state.messageDigests.push_back(digestsOf(messages[i]));
}

// Whether the first sumLen messages are still those the summary stands for. Rule: they are
// when their hash is unchanged, or when every message that changed is a tool output that
// the proxy's own pruning has since replaced as a duplicate (its call was repeated later)
// and is otherwise unchanged; the state then takes the new hash. Any other change is the
// client's and resets the summary.
bool prefixStillHolds(std::span<const json::Value> messages, SessionState& state) {
    const auto count = static_cast<std::size_t>(state.sumLen);
    std::string hash = hashPrefix(messages, count);
    if (hash == state.prefixHash) return true;
    if (state.messageDigests.size() != count) return false;
    std::vector<std::pair<std::size_t, Digest>> changed;
    for (std::size_t i = 0; i < count; ++i) {
        const Digest whole = digestOf(messages[i]);
        if (whole == state.messageDigests[i].whole) continue;
        const json::Value* content = messages[i].find("content");
        const bool blankedDuplicate = content != nullptr && content->isString() &&
                                      content->asString() == kDuplicateOutputText &&
                                      state.messageDigests[i].withoutContent &&
                                      digestsOf(messages[i]).withoutContent == state.messageDigests[i].withoutContent;
        if (!blankedDuplicate) return false;
        changed.emplace_back(i, whole);
    }
    for (const auto& [i, whole] : changed) state.messageDigests[i].whole = whole;
    state.prefixHash = std::move(hash);
    return true;
}

}  // namespace

bool summaryFits(std::span<const json::Value> messages, std::int64_t sumLen, std::int64_t end) {
    const auto at = static_cast<std::size_t>(sumLen);
    return sumLen <= end && (at == messages.size() || !isToolResult(messages[at]));
}

std::string fingerprint(std::span<const json::Value> messages) {
    const std::size_t i = headLength(messages);
    const std::size_t count = std::min<std::size_t>(2, messages.size() - i);
    return hashList(messages.subspan(i, count)).substr(0, 12);
}

std::string hashPrefix(std::span<const json::Value> messages, std::size_t k) {
    return hashList(messages.first(std::min(k, messages.size())));
}

bool summariseHistory(SessionState& state, std::span<const json::Value> messages, std::int64_t n, std::size_t h,
                      const std::string& tag, const SummaryTarget& target, std::int64_t spanTokens,
                      std::span<const json::Value> conversation) {
    const std::span<const json::Value> history = messages.first(static_cast<std::size_t>(n));
    std::string text;
    if (!conversation.empty()) {
        // asked of the conversation itself below
    } else if (state.sumLen == 0) {
        text = renderForSummary(history.subspan(h));
    } else {
        text = "Existing summary of earlier messages:\n" + state.sumText +
               "\n\nMessages since then, to fold into an updated summary:\n" +
               renderForSummary(history.subspan(static_cast<std::size_t>(state.sumLen)));
    }
    logLine(tag + "summarizing " + std::to_string(n - state.sumLen) + " messages (~" + std::to_string(spanTokens) +
            " est tokens) with model " + target.model + " ...");

    SummaryResult result = conversation.empty() ? callSummarizer(target, text) : callBodySummarizer(target, conversation);
    if (result.error) {
        logLine(tag + "FAILED, forwarding this request uncompressed: " + result.error.message());
        return false;
    }
    rememberPrefix(state, messages, n);
    state.sumText = std::move(result.summary);
    state.sumLen = n;
    counters::Compressions.fetch_add(1);
    logLine(tag + std::to_string(n) + " messages -> " + std::to_string(state.sumText.size()) + "-char summary");
    return true;
}

namespace {

// The stage's work once the conversation's turn is held.
CompressResult compressInTurn(json::Array& messages, std::int64_t older, const std::string& key, SessionState& state,
                              const SummaryTarget& target, std::span<const std::size_t> messageSizes) {
    if (state.stretch) {  // served with a stable prefix until now, where the summary is checked another way
        state.stretch.reset();
        resetSummary(state);
    }
    const std::span<const json::Value> all(messages);
    const std::int64_t n = summaryEnd(all, older);
    const std::string tag = "[compress] session " + key + ": ";

    if (state.sumLen > 0 && (!summaryFits(all, state.sumLen, n) || !prefixStillHolds(all, state))) {
        logLine(tag + "history before summary changed, resetting");
        resetSummary(state);
    }

    const std::span<const json::Value> history = all.first(static_cast<std::size_t>(n));
    const std::size_t h = headLength(history);
    const std::span<const json::Value> span = history.subspan(h);

    const auto spanEstimate = [&] {
        return messageSizes.size() == messages.size() ? estTokensOfSizes(messageSizes.subspan(h, span.size()))
                                                      : estTokens(span);
    };
    std::int64_t spanTokens = -1;
    bool summarise = false;
    if (state.sumLen == 0) {
        spanTokens = spanEstimate();
        summarise = spanTokens >= tuning::compressThreshold.load();
    } else {
        summarise = n - state.sumLen >= tuning::compressEvery.load();
    }

    if (summarise) {
        if (spanTokens < 0) spanTokens = spanEstimate();
        if (summariseHistory(state, all, n, h, tag, target, spanTokens)) {
            rebuild(messages, h, state);
            return {n, true};
        }
    }

    if (state.sumLen == 0) return {};
    rebuild(messages, h, state);
    return {state.sumLen, false};
}

}  // namespace

void maybeCompressAsync(json::Array& messages, SummaryTarget target, std::span<const std::size_t> messageSizes,
                        const Executor& run, std::function<void(CompressResult)> done) {
    const std::int64_t older = static_cast<std::int64_t>(messages.size()) - tuning::keepLast.load();
    if (older <= 0 || target.model.empty() || target.upstream == nullptr) {
        done({});
        return;
    }
    std::string key = fingerprint(messages);
    std::shared_ptr<SessionState> state = sessions.loadOrStore(key);
    SessionState& session = *state;
    session.takeTurn(run, [&messages, older, key = std::move(key), state = std::move(state), target = std::move(target),
                           messageSizes, done = std::move(done)] {
        struct PassOnExit {
            SessionState& state;
            ~PassOnExit() { state.passTurn(); }  // whatever happens, the turn goes on
        } pass{*state};
        CompressResult result;
        try {
            result = compressInTurn(messages, older, key, *state, target, messageSizes);
        } catch (...) {
            result = {};  // forwarded uncompressed
        }
        done(result);
    });
}

CompressResult maybeCompress(json::Array& messages, const UpstreamUrl* upstream, std::string_view model,
                             std::string_view path, std::string_view authorization,
                             std::span<const std::size_t> messageSizes) {
    CallerQueue here;
    CompressResult result;
    SummaryTarget target{upstream, std::string(model), std::string(path), std::string(authorization), {}};
    maybeCompressAsync(messages, std::move(target), messageSizes, here.executor(), [&](CompressResult r) {
        result = r;
        here.finish();
    });
    here.runUntilFinished();
    return result;
}

}  // namespace zemtra
