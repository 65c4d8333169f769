#include "zemtraproxy/compression/native_stage.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/native_summary.hpp"
#include "zemtraproxy/compression/native_view.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/raw_list.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

// What one request's stage works on until its summary step is through. The view points into
// the tree, so the work stays where it was made.
struct NativeWork {
    explicit NativeWork(const CompressionContext& context) : context(context) {}

    CompressionContext context;
    ApiFormat format = ApiFormat::Responses;
    json::Value root;
    std::optional<NativeView> view;
    std::vector<std::size_t> sizes;        // canonical size of each view message
    RawList raw;                           // where the client's elements stand in the body
    std::vector<std::size_t> nativeSizes;  // the bytes of each client element as sent
    json::Array skeleton;
    PruneCounts pruned;
};

// The native list for a forwarded view list written into the body; false when the view cannot
// map it, the body unchanged.
bool writeList(NativeWork& work, std::string& body, std::span<const json::Value> forwarded, std::int64_t summarised,
               std::size_t* count = nullptr, std::size_t* afterBytesOut = nullptr) {
    const std::optional<std::vector<NativeElement>> elements = work.view->mapBack(forwarded, summarised, work.skeleton);
    if (!elements) return false;

    std::vector<std::string> written;
    written.reserve(elements->size());
    std::vector<std::string_view> parts;
    parts.reserve(elements->size());
    std::size_t afterBytes = 0;
    for (const NativeElement& element : *elements) {
        if (element.changed) {
            written.push_back(json::toCanonical(element.value));
            parts.push_back(written.back());
            afterBytes += estimateSize(element.value, written.back().size());
        } else {
            const ByteSpan span = work.raw.elements[element.source];
            parts.push_back(std::string_view(body).substr(span.begin, span.end - span.begin));
            afterBytes += work.nativeSizes[element.source];
        }
    }
    body = spliceList(body, work.raw, parts);
    if (count != nullptr) *count = elements->size();
    if (afterBytesOut != nullptr) *afterBytesOut = afterBytes;
    return true;
}

// The native list to forward written into the body, the saving counted and logged.
ChatOutcome writeNative(NativeWork& work, std::string& body, const std::string& method, const std::string& path,
                        const PruneCounts& edits, std::int64_t summarised) {
    if (!edits.any() && summarised == 0) return {};  // forwarded as the client wrote it
    std::size_t count = 0;
    std::size_t afterBytes = 0;
    if (!writeList(work, body, work.view->chat(), summarised, &count, &afterBytes)) return {};

    const std::int64_t before = estTokensOfSizes(work.nativeSizes);
    const auto after = static_cast<std::int64_t>(afterBytes / 4);
    const std::int64_t saved = before - after;
    if (saved > 0) work.context.counters.SavedEstTok.fetch_add(saved, std::memory_order_relaxed);
    logLine(method + " " + path + " msgs=" + std::to_string(count) + " est " + std::to_string(before) +
            "->" + std::to_string(after) + " (-" + std::to_string(saved > 0 ? saved : 0) +
            ") dedup=" + std::to_string(edits.dedup) + " err=" + std::to_string(edits.err) +
            " prune=" + std::to_string(edits.prune) + " cot=" + std::to_string(edits.cot) +
            " sum=" + std::to_string(summarised) + " format=" + std::string(formatName(work.format)));
    return {summarised, {}};
}

// The body changes only in the last step of writeNative, so on any failure the client's
// bytes go on.
ChatOutcome finishNative(NativeWork& work, std::string& body, const std::string& method, const std::string& path,
                         const StableResult& result) {
    try {
        // Written before the body changes: it starts from the client's bytes as well.
        std::string again;
        const bool retries = result.fallback && (again = body, true) &&
                             writeList(work, again, result.fallback->forwarded, result.fallback->count);
        ChatOutcome outcome = writeNative(work, body, method, path, result.edits, result.count);
        if (retries && again != body)
            outcome.retry = std::make_shared<ReasoningRetry>(ReasoningRetry{std::move(again), result.refused});
        return outcome;
    } catch (const std::exception&) {
        return {};
    }
}

// The headers a summary request in the client's format carries: its credentials, version and
// the betas whose members the request copies from the client's body.
SummaryHeaders summaryHeaders(const Headers& headers) {
    SummaryHeaders out;
    for (const char* name : {"Authorization", "x-api-key", "anthropic-version", "anthropic-beta"}) {
        const std::string_view value = headers.get(name);
        if (!value.empty()) out.emplace_back(name, std::string(value));
    }
    return out;
}

// The request read into its view and pruned, with what its summary step needs; nothing when the
// request goes through as the client wrote it.
std::shared_ptr<NativeWork> prepare(ApiFormat format, const std::string& body, const std::string& path,
                                    const std::string& query, const Headers& headers, const UpstreamUrl& upstream, std::stop_token stop,
                                    const CompressionContext& context, SummaryTarget& target, StableInput& input) {
    auto work = std::make_shared<NativeWork>(context);
    work->format = format;
    if (json::parse(body, work->root)) return nullptr;
    work->view = NativeView::read(format, work->root);
    if (!work->view) return nullptr;
    const json::Value* model = work->root.find("model");
    // Elements left alone go on as the client's bytes; a list not found in them goes untouched.
    std::optional<RawList> raw = findRawList(body, NativeView::listName(format));
    if (!raw || raw->elements.size() != work->root.find(NativeView::listName(format))->asArray().size())
        return nullptr;
    work->raw = std::move(*raw);
    // Sized as sent, inline media counted as billed.
    const json::Array& elements = work->root.find(NativeView::listName(format))->asArray();
    work->nativeSizes.reserve(work->raw.elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        work->nativeSizes.push_back(estimateSize(elements[i], work->raw.elements[i].end - work->raw.elements[i].begin));

    const TuningValues& tuning = work->context.tuning;
    // The client's query goes along: `?beta=true` is what some servers take the beta members by.
    const std::string summaryPath = query.empty() ? path : path + "?" + query;
    target = SummaryTarget{&upstream, model && model->isString() ? model->asString() : std::string(), summaryPath,
                           std::string(headers.get("Authorization")), stop, nullptr};
    target.owner = conversationOwner(upstream, target.model, credentialOf(headers));
    target.ask = [&upstream, path = summaryPath, format, model = target.model, maxTokens = tuning.summaryMaxTokens,
                  sendHeaders = summaryHeaders(headers), &summarizer = context.summarizer,
                  stop](std::string_view text) {
        return summarizer.summarizeNative(upstream, path, nativeSummaryBody(format, model, text, maxTokens),
                                          sendHeaders, stop);
    };

    // Both formats are served with a stable prefix, whatever the settings say: a server may bind
    // the reasoning it signs to all the request held before it, so what was forwarded once is
    // forwarded the same way as long as the conversation goes on (stable_prefix.hpp).
    json::Array& chat = work->view->chat();
    // The work outlives every summary request of the stage, which runs before `done`.
    target.askConversation = [work = work.get(), &upstream, path = summaryPath, sendHeaders = summaryHeaders(headers),
                              stop](std::span<const json::Value> conversation) -> SummaryResult {
        std::optional<json::Array> native = work->view->nativeConversation(conversation, work->skeleton);
        if (!native) return {{}, Error("the forwarded conversation does not map onto the request's items")};
        std::string body = nativeConversationSummaryBody(work->format, work->root, std::move(*native),
                                                         work->context.tuning.summaryMaxTokens);
        return work->context.summarizer.summarizeNative(upstream, path, std::move(body), sendHeaders, stop);
    };
    input.digests = messageDigests(chat, work->sizes);
    input.key = conversationKey(chat, target.owner);
    if (static_cast<std::int64_t>(chat.size()) <= tuning.keepLast) return nullptr;
    input.signedReasoning = work->view->signedReasoning();
    input.personTurn = work->view->endsWithPersonTurn();
    if (std::find(input.signedReasoning.begin(), input.signedReasoning.end(), true) != input.signedReasoning.end()) {
        // Should the conversation be new to the stage, it goes on as the client wrote it.
        input.unpruned = chat;
        input.unprunedSizes = work->sizes;
    }
    work->pruned = transformMessages(chat, tuning, &input.edits, DuplicateRule::KeepEarliestIdentical);
    work->view->keepTurnReasoning(input.edits, work->pruned);
    input.sizes = work->sizes;
    for (const MessageEdit& edit : input.edits) input.sizes[edit.index] = estimateSize(chat[edit.index]);
    work->skeleton = work->view->skeleton();
    return work;
}

}  // namespace

void transformNativeAsync(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                          const std::string& query, const Headers& headers, const UpstreamUrl& upstream, const CompressionContext& context,
                          const Executor& run, std::stop_token stop, std::function<void(ChatOutcome)> done) {
    if (body.empty()) return done({});
    SummaryTarget target;
    StableInput input;
    std::shared_ptr<NativeWork> work;
    try {
        work = prepare(format, body, path, query, headers, upstream, std::move(stop), context, target, input);
    } catch (const std::exception&) {
        work = nullptr;  // for want of memory: the client's bytes go on
    }
    if (!work) return done({});

    json::Array& chat = work->view->chat();
    stableCompressAsync(chat, work->context, std::move(target), std::move(input), run,
                        [work, &body, &method, &path, done = std::move(done)](StableResult result) {
        if (result.afterTokens < 0) return done({});
        done(finishNative(*work, body, method, path, result));
    });
}

}  // namespace zemtra
