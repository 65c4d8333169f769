#include "zemtraproxy/compression/stable_prefix.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/sha256.hpp"
#include "zemtraproxy/compression/summary_steps.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"
#include "zemtraproxy/compression/compression_context.hpp"

namespace zemtra {

namespace {

// One snapshot of the tuning per request.
std::int64_t tokensOf(std::span<const std::size_t> sizes, std::size_t from, std::size_t to) {
    return to > from ? estTokensOfSizes(sizes.subspan(from, to - from)) : 0;
}

// The first client message that is not the one the stretch stands for; the stretch's length
// when all of them are there unchanged.
std::size_t firstClientChange(const StableStretch& stretch, std::span<const MessageDigest> digests) {
    const std::size_t common = std::min(stretch.clientDigests.size(), digests.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (stretch.clientDigests[i] != digests[i]) return i;
    }
    return common;
}

PruneCounts editsFrom(std::span<const MessageEdit> edits, std::size_t from, std::size_t to) {
    PruneCounts counts;
    for (const MessageEdit& edit : edits) {
        if (edit.index >= from && edit.index < to) counts += edit.counts;
    }
    return counts;
}

// Appends the edits of client messages [from, to) to a body that ends just before `from`.
void appendBodyEdits(StableStretch& stretch, std::span<const MessageEdit> edits, std::size_t from, std::size_t to) {
    const std::size_t base = stretch.bodyEdits.size();
    stretch.bodyEdits.resize(base + (to - from));
    for (const MessageEdit& edit : edits) {
        if (edit.index >= from && edit.index < to) stretch.bodyEdits[base + edit.index - from] = edit.counts;
    }
}

// The stage's work once the conversation's turn is held.
class StableTurn {
public:
    StableTurn(json::Array& messages, StableInput& input, SessionState& state, SummaryClaim& claim,
               const CompressionContext& context, const SummaryTarget& target)
        : messages_(messages), in_(input), state_(state), claim_(claim), context_(context), target_(target),
          tuning_(context.tuning),
          tag_("[compress] session " + input.key + ": ") {}

    StableResult run() {
        const std::span<const json::Value> all(messages_);
        const std::size_t count = messages_.size();
        if (!state_.stretch && state_.sumLen > 0) resetSummary(state_);  // made without a stable prefix
        StableStretch* stretch = state_.stretch.get();
        if (stretch == nullptr && in_.unpruned) return startUntouched();
        const bool anySigned =
            std::find(in_.signedReasoning.begin(), in_.signedReasoning.end(), true) != in_.signedReasoning.end();
        const std::size_t unchangedUpTo = stretch ? firstClientChange(*stretch, in_.digests) : 0;
        const bool clientEdit = stretch != nullptr && unchangedUpTo < stretch->clientDigests.size();
        // While a tool loop goes on from reasoning a server refused to see left out, nothing is
        // rewritten.
        if (stretch != nullptr && stretch->personTurnsOnly && !in_.personTurn && !clientEdit) {
            extend(*stretch, stretch->clientDigests.size());
            return finish();
        }

        const std::int64_t n = summaryEnd(all, static_cast<std::int64_t>(count) - tuning_.keepLast);
        const bool summaryEdited = clientEdit && static_cast<std::size_t>(state_.sumLen) > unchangedUpTo;
        const bool summaryDropped = state_.sumLen > 0 && (summaryEdited || !summaryFits(all, state_.sumLen, n));
        if (summaryDropped) {
            logLine(tag_ + "history before summary changed, resetting");
            resetSummary(state_);
        }
        const std::size_t h = headLength(all.first(static_cast<std::size_t>(n)));
        const Summary before{state_.sumText, state_.sumLen, state_.prefixHash};
        const bool fresh = summaryDue(n, h) &&
                           summariseHistory(state_, claim_, all, n, h, tag_, context_, target_,
                                            tokensOf(in_.sizes, h, static_cast<std::size_t>(n)),
                                            clientEdit ? std::span<const json::Value>() : forwardedUpTo(stretch, n));

        if (stretch == nullptr || clientEdit || fresh || summaryDropped) {
            // Should the server refuse the summary for the reasoning it leaves out, the turn goes
            // once more as the stretch had it.
            if (fresh && anySigned && stretch != nullptr && !summaryDropped) fallback_ = without(*stretch, before);
            rebuildAll(h, stretch == nullptr ? "start"
                          : fresh            ? "summary"
                          : clientEdit       ? "client edit"
                                             : "summary dropped");
        } else if (const std::optional<std::size_t> from = compactionStart(*stretch)) {
            if (anySigned) fallback_ = without(*stretch, before);
            compactBody(*stretch, *from);
        } else {
            extend(*stretch, stretch->clientDigests.size());
        }
        if (dropped_ == 0) fallback_.reset();  // no reasoning left out that a server could miss

        return finish(fresh);
    }

private:
    struct Summary {
        std::string text;
        std::int64_t length = 0;
        std::string prefixHash;
    };

    // The turn as it goes without a rewrite: the stretch as it was, followed by the client's new
    // messages, and the summary it had; from then on it is rewritten only at the person's turns.
    std::shared_ptr<StableFallback> without(const StableStretch& was, const Summary& summary) const {
        auto fallback = std::make_shared<StableFallback>();
        fallback->stretch = std::make_unique<StableStretch>(was);
        StableStretch& next = *fallback->stretch;
        appendClientFrom(next, next.clientDigests.size());
        next.clientDigests = in_.digests;
        next.personTurnsOnly = true;
        fallback->forwarded = next.forwarded;
        fallback->count = summary.length;
        fallback->sumText = summary.text;
        fallback->sumLen = summary.length;
        fallback->prefixHash = summary.prefixHash;
        return fallback;
    }

    StableResult finish(bool fresh = false) {
        StableStretch& now = *state_.stretch;
        now.clientDigests = std::move(in_.digests);
        now.version += 1;
        StableResult result;
        if (fallback_) {
            fallback_->replaces = now.version;
            result.fallback = std::move(fallback_);
        }
        result.count = state_.sumLen;
        result.fresh = fresh;
        result.edits = now.foldedEdits;
        for (const PruneCounts& edits : now.bodyEdits) result.edits += edits;
        result.afterTokens = estTokensOfSizes(now.forwardedSizes);
        return result;
    }

    // A conversation new to the stage whose list holds signed reasoning: the stretch starts as
    // the client's list, which the server may have bound that reasoning to.
    StableResult startUntouched() {
        messages_ = std::move(*in_.unpruned);
        in_.sizes = std::move(in_.unprunedSizes);
        in_.edits.clear();
        rebuildAll(0, "start");
        // Should the server refuse that reasoning, bound to a history the client did not send,
        // the turn goes once more without any of it.
        auto fallback = std::make_shared<StableFallback>();
        fallback->stretch = std::make_unique<StableStretch>(*state_.stretch);
        if (dropSignedReasoning(fallback->stretch->forwarded, *fallback->stretch, 0, nullptr) > 0) {
            fallback->forwarded = fallback->stretch->forwarded;
            fallback_ = std::move(fallback);
        }
        return finish();
    }

    // From forwarded message `from` on, the list was rewritten: reasoning a server signed there
    // was bound to what stood before it then, and goes, the newest assistant message's as well.
    // Both lists hold the forwarded messages of `stretch` (`also` may be null). Returns the
    // messages that lost reasoning.
    int dropSignedReasoning(json::Array& list, StableStretch& stretch, std::size_t from, json::Array* also) {
        if (in_.signedReasoning.empty()) return 0;
        int dropped = 0;
        for (std::size_t j = from; j < list.size(); ++j) {
            const bool inBody = j >= stretch.bodyAt;
            const std::size_t client = inBody ? stretch.bodyClient + (j - stretch.bodyAt) : 0;
            // Before the body stand the head, the summary and the messages lifted beside it.
            const bool isSigned = inBody ? client < in_.signedReasoning.size() && in_.signedReasoning[client]
                                         : list[j].find("reasoning_content") != nullptr;
            if (!isSigned || !list[j].isObject() || !list[j].asObject().erase("reasoning_content")) continue;
            if (also != nullptr && j < also->size() && (*also)[j].isObject()) (*also)[j].asObject().erase("reasoning_content");
            stretch.forwardedSizes[j] = estimateSize(list[j]);
            PruneCounts& edits = inBody ? stretch.bodyEdits[client - stretch.bodyClient] : stretch.foldedEdits;
            edits.cot += 1;
            ++dropped;
        }
        return dropped;
    }

    // The summary rule with a stable prefix: a first summary once the older history reaches the
    // threshold, as without; a refresh only once the history after the summary has grown by
    // stableRefresh, since each refresh rewrites everything after the leading system messages.
    bool summaryDue(std::int64_t n, std::size_t h) const {
        if (target_.upstream == nullptr || target_.model.empty()) return false;
        const auto end = static_cast<std::size_t>(n);
        if (state_.sumLen == 0) return tokensOf(in_.sizes, h, end) >= tuning_.compressThreshold;
        return tokensOf(in_.sizes, static_cast<std::size_t>(state_.sumLen), end) >= tuning_.stableRefresh;
    }

    // The forwarded messages that stand for the first n client messages, as the server last
    // saw them; none when the stretch does not reach that far.
    static std::span<const json::Value> forwardedUpTo(const StableStretch* stretch, std::int64_t n) {
        const auto end = static_cast<std::size_t>(n);
        if (stretch == nullptr || end < stretch->bodyClient || end > stretch->clientDigests.size()) return {};
        return std::span<const json::Value>(stretch->forwarded).first(forwardedIndex(*stretch, end));
    }

    static std::size_t forwardedIndex(const StableStretch& stretch, std::size_t client) {
        return stretch.bodyAt + (client - stretch.bodyClient);
    }

    std::size_t editableEnd() const {
        const auto end = static_cast<std::int64_t>(messages_.size()) - 1 - tuning_.keepLast;
        return end > 0 ? static_cast<std::size_t>(end) : 0;
    }

    // A new stretch: the pruned list, rebuilt around the summary when there is one.
    void rebuildAll(std::size_t h, const char* reason) {
        const std::size_t count = messages_.size();
        auto next = std::make_unique<StableStretch>();
        if (state_.sumLen > 0) {
            next->bodyClient = std::max(h, static_cast<std::size_t>(state_.sumLen));
            next->bodyAt = rebuild(messages_, h, state_);
        }
        next->foldedEdits = editsFrom(in_.edits, 0, next->bodyClient);
        appendBodyEdits(*next, in_.edits, next->bodyClient, count);
        next->frozenEnd = std::max(editableEnd(), next->bodyClient);
        next->forwarded = messages_;
        next->forwardedSizes.reserve(messages_.size());
        for (std::size_t i = 0; i < next->bodyAt; ++i) next->forwardedSizes.push_back(estimateSize(messages_[i]));
        next->forwardedSizes.insert(next->forwardedSizes.end(), in_.sizes.begin() + next->bodyClient, in_.sizes.end());

        if (state_.stretch) {
            next->version = state_.stretch->version;
            next->personTurnsOnly = state_.stretch->personTurnsOnly;
        }
        const std::size_t rewrittenFrom = firstDifference(state_.stretch.get(), *next, h);
        if (rewrittenFrom < messages_.size()) {
            logCompaction(reason, rewrittenFrom);
            dropped_ += dropSignedReasoning(messages_, *next, rewrittenFrom, &next->forwarded);
        }
        state_.stretch = std::move(next);
    }

    // Where the new list first differs from what was forwarded before; for a conversation
    // new to the stage, from the client's own list.
    std::size_t firstDifference(const StableStretch* before, const StableStretch& now, std::size_t h) const {
        if (before == nullptr) {
            std::size_t at = messages_.size();
            if (state_.sumLen > 0) at = h;
            if (!in_.edits.empty()) at = std::min(at, in_.edits.front().index);
            return at;
        }
        const std::size_t common = std::min(before->forwarded.size(), now.forwarded.size());
        std::size_t at = 0;
        while (at < common && before->forwarded[at] == now.forwarded[at]) ++at;
        return at;
    }

    // Where a compaction would start now, if one is worth it. The rule: a compaction rewrites the
    // forwarded history from some message on, each message taking its pruned form, and the server
    // then processes all of it again. From each message whose pruned form is smaller than what
    // was forwarded, it would save `saved` estimated tokens a request and rewrite `rewritten`.
    // It is due when some start saves at least stableGrowth and at least stableRewritePercent of
    // what it rewrites: mostly the messages that left the protected tail since the last
    // compaction. It then starts at the earliest message that still saves stableReachPercent of
    // what it rewrites, so that savings just short of paying alone are not left behind, each to
    // wait for a compaction of its own. Further back it reaches only when enough there has gone
    // stale (an output whose call was run again to another result) to pay for rewriting
    // everything after it.
    std::optional<std::size_t> compactionStart(const StableStretch& stretch) const {
        const std::size_t known = std::min(stretch.clientDigests.size(), messages_.size());
        std::size_t savedBytes = 0;
        std::size_t rewrittenBytes = 0;
        std::optional<std::size_t> due;
        std::optional<std::size_t> reach;
        for (std::size_t i = known; i-- > stretch.bodyClient;) {
            const std::size_t was = stretch.forwardedSizes[forwardedIndex(stretch, i)];
            const std::size_t now = in_.sizes[i];
            rewrittenBytes += now;
            if (was <= now) continue;
            savedBytes += was - now;
            const auto saved = static_cast<std::int64_t>(savedBytes / 4);
            const auto rewritten = static_cast<std::int64_t>(rewrittenBytes / 4);
            if (saved < tuning_.stableGrowth) continue;
            if (saved * 100 >= rewritten * tuning_.stableRewritePercent) due = i;
            if (saved * 100 >= rewritten * tuning_.stableReachPercent) reach = i;
        }
        if (!due) return std::nullopt;
        return reach ? std::min(*due, *reach) : *due;
    }

    void compactBody(StableStretch& stretch, std::size_t from) {
        logCompaction(from < stretch.frozenEnd ? "stale" : "growth", forwardedIndex(stretch, from));
        extend(stretch, from);
        dropped_ += dropSignedReasoning(messages_, stretch, forwardedIndex(stretch, from), nullptr);
        stretch.frozenEnd = std::max(editableEnd(), from);
    }

    // Cuts the stretch's forwarded list at client message `from` and appends the client's
    // messages from there on.
    void appendClientFrom(StableStretch& stretch, std::size_t from) const {
        const std::size_t keep = forwardedIndex(stretch, from);
        stretch.forwarded.resize(keep);
        stretch.forwardedSizes.resize(keep);
        stretch.bodyEdits.resize(from - stretch.bodyClient);
        for (std::size_t i = from; i < messages_.size(); ++i) {
            stretch.forwarded.push_back(messages_[i]);
            stretch.forwardedSizes.push_back(in_.sizes[i]);
        }
        appendBodyEdits(stretch, in_.edits, from, messages_.size());
    }

    // The forwarded list up to client message `from`, then the client's messages from there on.
    void extend(StableStretch& stretch, std::size_t from) {
        appendClientFrom(stretch, from);
        // Lent to the request, not copied: the list can be megabytes. takeBack returns it.
        messages_ = std::move(stretch.forwarded);
        lent_ = &stretch;
    }

public:
    // Once the request's body is written from the list to forward, the conversation keeps it.
    void takeBack() {
        if (lent_ != nullptr) lent_->forwarded = std::move(messages_);
        lent_ = nullptr;
    }

private:

    void logCompaction(const char* reason, std::size_t from) {
        logLine(tag_ + "compacting (" + reason + "): forwarded messages rewritten from #" + std::to_string(from));
    }

    json::Array& messages_;
    StableInput& in_;
    SessionState& state_;
    SummaryClaim& claim_;
    const CompressionContext& context_;
    const SummaryTarget& target_;
    const TuningValues& tuning_;
    const std::string tag_;
    StableStretch* lent_ = nullptr;  // whose forwarded list the request holds
    int dropped_ = 0;                 // messages a rewrite took signed reasoning from
    std::shared_ptr<StableFallback> fallback_;
};

}  // namespace

std::size_t StableStretch::footprint() const {
    std::size_t bytes = sizeof(*this) + clientDigests.capacity() * sizeof(MessageDigest) +
                        forwardedSizes.capacity() * sizeof(std::size_t) + bodyEdits.capacity() * sizeof(PruneCounts);
    for (const std::size_t size : forwardedSizes) bytes += 2 * size;
    return bytes;
}

std::vector<MessageDigest> messageDigests(std::span<const json::Value> messages, std::vector<std::size_t>& sizes) {
    std::vector<MessageDigest> digests(messages.size());
    sizes.clear();
    sizes.reserve(messages.size());
    std::string encoded;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        encoded.clear();
        json::writeCanonical(messages[i], encoded);
        sizes.push_back(estimateSize(messages[i], encoded.size()));
        digests[i] = Sha256::of(encoded);
    }
    return digests;
}

void stableCompressAsync(json::Array& messages, const CompressionContext& context, SummaryTarget target,
                         StableInput input, const Executor& run, std::function<void(StableResult)> done) {
    const std::string key = input.key;
    context.sessions.withTurn(key, run, [&messages, context, run, target = std::move(target), input = std::move(input),
                                         done = std::move(done)](SessionState& state, SummaryClaim& claim) mutable {
        StableTurn turn(messages, input, state, claim, context, target);
        StableResult result;
        try {
            result = turn.run();
        } catch (...) {
            turn.takeBack();
            state.stretch.reset();  // the next request starts a new stretch
            result = {};
            result.afterTokens = -1;
        }
        if (result.fallback) {
            result.refused = [&sessions = context.sessions, shared = context.shared, key = input.key, run,
                              fallback = result.fallback] {
                // In the conversation's own turn, so that copies sharing it take the fallback too.
                sessions.withTurn(key, run, [fallback, key](SessionState& state, SummaryClaim&) {
                    // Another request of the conversation may have moved it on meanwhile.
                    if (!state.stretch || state.stretch->version != fallback->replaces || !fallback->stretch) return;
                    logLine("[compress] session " + key +
                            ": the server refused the signed reasoning a rewrite left out or kept; the turn went "
                            "again without the rewrite");
                    fallback->stretch->version = fallback->replaces + 1;
                    state.stretch = std::move(fallback->stretch);
                    state.sumText = std::move(fallback->sumText);
                    state.sumLen = fallback->sumLen;
                    state.prefixHash = std::move(fallback->prefixHash);
                }, shared);
            };
        }
        done(result);
        turn.takeBack();
    }, context.shared);
}

}  // namespace zemtra
