#include "zemtraproxy/compression/summary_steps.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra {

namespace {

bool hasRole(const json::Value& message, std::string_view role) {
    const json::Value* value = message.find("role");
    return value != nullptr && value->isString() && value->asString() == role;
}

bool hasListContent(const json::Value& message) {
    const json::Value* content = message.find("content");
    return content != nullptr && content->isArray();
}

json::Value summaryMessage(const SessionState& state) {
    json::Object message;
    message.set("content", "[Zemtra-proxy: earlier conversation (" + std::to_string(state.sumLen) +
                               " messages) compressed to summary]\n\n" + state.sumText);
    message.set("role", "system");
    return message;
}

}  // namespace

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

namespace {

SummaryResult callSummarizer(const CompressionContext& context, const SummaryTarget& target, std::string_view text) {
    try {
        if (target.ask) return target.ask(text);
        return context.summarizer.summarize(*target.upstream, target.path, target.model, text,
                                            context.tuning.summaryMaxTokens, target.authorization, target.stop);
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
}

SummaryResult callBodySummarizer(const CompressionContext& context, const SummaryTarget& target,
                                 std::span<const json::Value> conversation) {
    try {
        if (target.askConversation) return target.askConversation(conversation);
        std::string body =
            conversationSummaryBody(target.model, conversation, target.tools, context.tuning.summaryMaxTokens);
        return context.summarizer.summarizeBody(*target.upstream, target.path, std::move(body), target.authorization,
                                                target.stop);
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
}

// With no summary, the span after the head; with one, the summary and what came since.
std::string textToSummarise(const SessionState& state, std::span<const json::Value> history, std::size_t h) {
    if (state.sumLen == 0) return renderForSummary(history.subspan(h));
    return "Existing summary of earlier messages:\n" + state.sumText +
           "\n\nMessages since then, to fold into an updated summary:\n" +
           renderForSummary(history.subspan(static_cast<std::size_t>(state.sumLen)));
}

}  // namespace

bool isToolResult(const json::Value& message) { return hasRole(message, "tool"); }

std::size_t headLength(std::span<const json::Value> messages) {
    std::size_t h = 0;
    while (h < messages.size() && hasRole(messages[h], "system")) ++h;
    return h;
}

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

bool summaryFits(std::span<const json::Value> messages, std::int64_t sumLen, std::int64_t end) {
    const auto at = static_cast<std::size_t>(sumLen);
    return sumLen <= end && (at == messages.size() || !isToolResult(messages[at]));
}

bool summariseHistory(SessionState& state, SummaryClaim& claim, std::span<const json::Value> messages, std::int64_t n,
                      std::size_t h, const std::string& tag, const CompressionContext& context,
                      const SummaryTarget& target, std::int64_t spanTokens,
                      std::span<const json::Value> conversation) {
    if (!claim.take()) {
        logLine(tag + "another proxy is summarizing, going on with what is there");
        return false;
    }
    const std::span<const json::Value> history = messages.first(static_cast<std::size_t>(n));
    logLine(tag + "summarizing " + std::to_string(n - state.sumLen) + " messages (~" + std::to_string(spanTokens) +
            " est tokens) with model " + target.model + " ...");

    const bool fromConversation = !conversation.empty() && (!target.ask || target.askConversation);
    SummaryResult result = !fromConversation ? callSummarizer(context, target, textToSummarise(state, history, h))
                                             : callBodySummarizer(context, target, conversation);
    if (result.error) {
        logLine(tag + "FAILED, forwarding this request uncompressed: " + result.error.message());
        return false;
    }
    state.sumText = std::move(result.summary);
    state.sumLen = n;
    context.counters.Compressions.fetch_add(1);
    logLine(tag + std::to_string(n) + " messages -> " + std::to_string(state.sumText.size()) + "-char summary");
    return true;
}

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

}  // namespace zemtra
