#include "zemtraproxy/compression/sessions.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"
#include "zemtraproxy/replies/traffic_counters.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {

Sessions sessions;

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

// Count of the leading "system" messages.
std::size_t headLength(std::span<const json::Value> messages) {
    std::size_t h = 0;
    while (h < messages.size() && hasRole(messages[h], "system")) ++h;
    return h;
}

json::Value summaryMessage(const SessionState& state) {
    json::Object message;
    message.set("content", "[Zemtra-proxy: earlier conversation (" + std::to_string(state.sumLen) +
                               " messages) compressed to summary]\n\n" + state.sumText);
    message.set("role", "system");
    return message;
}

// Replaces `messages` with head, summary message, preserved list-content messages and the
// rest. Elements are moved, never copied: the caller's list may be many megabytes.
void rebuild(json::Array& messages, std::size_t h, const SessionState& state) {
    const std::size_t sumLen = static_cast<std::size_t>(state.sumLen);
    // h > sumLen (after an empty-span summary): the rest starts after the head, so no message goes twice.
    const std::size_t restStart = std::max(h, sumLen);

    std::size_t preserved = 0;
    for (std::size_t i = h; i < sumLen; ++i) preserved += hasListContent(messages[i]) ? 1 : 0;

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
        if (hasListContent(messages[i])) take(i);
    }
    for (std::size_t i = restStart; i < messages.size(); ++i) take(i);
    // Some chat templates reject a conversation without a user turn.
    if (!anyUser) out[summaryAt].asObject().set("role", "user");
    messages = std::move(out);
}

void reset(SessionState& state) {
    state.sumText.clear();
    state.sumLen = 0;
    state.prefixHash.clear();
}

SummaryResult callSummarizer(const SummaryTarget& target, std::string_view text) {
    try {
        return summarize(*target.upstream, target.path, target.model, text, target.authorization, target.stop);
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
}

}  // namespace

std::string fingerprint(std::span<const json::Value> messages) {
    const std::size_t i = headLength(messages);
    const std::size_t count = std::min<std::size_t>(2, messages.size() - i);
    return hashList(messages.subspan(i, count)).substr(0, 12);
}

std::string hashPrefix(std::span<const json::Value> messages, std::size_t k) {
    return hashList(messages.first(std::min(k, messages.size())));
}

namespace {

// The stage's work once the conversation's turn is held.
CompressResult compressInTurn(json::Array& messages, std::int64_t n, const std::string& key, SessionState& state,
                              const SummaryTarget& target, std::span<const std::size_t> messageSizes) {
    const std::span<const json::Value> all(messages);
    const std::string tag = "[compress] session " + key + ": ";

    if (state.sumLen > 0 &&
        (state.sumLen > n || hashPrefix(all, static_cast<std::size_t>(state.sumLen)) != state.prefixHash)) {
        logLine(tag + "history before summary changed, resetting");
        reset(state);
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
        std::string text;
        if (state.sumLen == 0) {
            text = renderForSummary(span);
        } else {
            text = "Existing summary of earlier messages:\n" + state.sumText +
                   "\n\nMessages since then, to fold into an updated summary:\n" +
                   renderForSummary(history.subspan(static_cast<std::size_t>(state.sumLen)));
        }
        if (spanTokens < 0) spanTokens = spanEstimate();
        logLine(tag + "summarizing " + std::to_string(n - state.sumLen) + " messages (~" +
                std::to_string(spanTokens) + " est tokens) with model " + target.model + " ...");

        SummaryResult result = callSummarizer(target, text);
        if (!result.error) {
            state.prefixHash = hashPrefix(all, static_cast<std::size_t>(n));
            state.sumText = std::move(result.summary);
            state.sumLen = n;
            counters::Compressions.fetch_add(1);
            logLine(tag + std::to_string(n) + " messages -> " + std::to_string(state.sumText.size()) +
                    "-char summary");
            rebuild(messages, h, state);
            return {n, true};
        }
        logLine(tag + "FAILED, forwarding this request uncompressed: " + result.error.message());
    }

    if (state.sumLen == 0) return {};
    rebuild(messages, h, state);
    return {state.sumLen, false};
}

}  // namespace

void maybeCompressAsync(json::Array& messages, SummaryTarget target, std::span<const std::size_t> messageSizes,
                        const Executor& run, std::function<void(CompressResult)> done) {
    const std::int64_t n = static_cast<std::int64_t>(messages.size()) - tuning::keepLast.load();
    if (n <= 0 || target.model.empty() || target.upstream == nullptr) {
        done({});
        return;
    }
    std::string key = fingerprint(messages);
    std::shared_ptr<SessionState> state = sessions.loadOrStore(key);
    SessionState& session = *state;
    session.takeTurn(run, [&messages, n, key = std::move(key), state = std::move(state), target = std::move(target),
                           messageSizes, done = std::move(done)] {
        struct PassOnExit {
            SessionState& state;
            ~PassOnExit() { state.passTurn(); }  // whatever happens, the turn goes on
        } pass{*state};
        CompressResult result;
        try {
            result = compressInTurn(messages, n, key, *state, target, messageSizes);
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
