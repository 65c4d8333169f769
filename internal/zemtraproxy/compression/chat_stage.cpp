/*
 * Shrinks the message list of a chat request before it is forwarded. transformRequestAsync() hands
 * other formats to the native stage, parses a chat body into a tree, prunes its messages and
 * passes them to one of two summary stages, chosen by `stablePrefix`; finish() then encodes the
 * tree and logs the saving. A shared Work owns the tree, and the callbacks hold it because the
 * messages and the summary target point into it. For chat requests the body is written in finish()
 * alone, so earlier exits leave the client's bytes.
 */
#include "zemtraproxy/compression/chat_stage.hpp"

#include <memory>
#include <vector>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/native_stage.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {

namespace {

std::string compressionNotice(std::int64_t summarised, std::int64_t before, std::int64_t after) {
    return "[Zemtra-proxy: context compressed \xE2\x80\x94 " + std::to_string(summarised) +
           " older messages summarized, est " + std::to_string(before) + "\xE2\x86\x92" + std::to_string(after) +
           " tokens]";
}

// What the request's stage works on, until its summary stage is through.
struct Work {
    json::Value root;
    std::vector<std::size_t> sizes;
    // Estimated from the sizes before pruning; the saving is measured against it.
    std::int64_t before = 0;
    PruneCounts pruned;
};

// The last step: the body re-encoded when anything changed, the saving counted and logged.
ChatOutcome finish(Work& work, std::string& body, const std::string& method, const std::string& path,
                   TrafficCounters& counters, const PruneCounts& edits, std::int64_t summarised, bool fresh,
                   std::int64_t after) {
    if (!edits.any() && summarised == 0) return {};  // forwarded as the client wrote it
    body = json::toCanonical(work.root);

    const std::int64_t before = work.before;
    // From 12000 to 9000 the counter grows by 3000 and the log says (-3000); from 12000 to 12500
    // the counter stays and the log says (-0).
    const std::int64_t saved = before - after;
    if (saved > 0) counters.SavedEstTok.fetch_add(saved, std::memory_order_relaxed);
    // Not null: transformRequestAsync() has checked that the member is a non-empty array before it
    // starts either stage.
    const json::Value* messages = work.root.find("messages");
    logLine(method + " " + path + " msgs=" + std::to_string(messages->asArray().size()) + " est " +
            std::to_string(before) + "->" + std::to_string(after) + " (-" + std::to_string(saved > 0 ? saved : 0) +
            ") dedup=" + std::to_string(edits.dedup) + " err=" + std::to_string(edits.err) +
            " prune=" + std::to_string(edits.prune) + " cot=" + std::to_string(edits.cot) +
            " sum=" + std::to_string(summarised));
    return {summarised, fresh ? compressionNotice(summarised, before, after) : std::string()};
}

// With a stable prefix the stage needs the client's messages as they came, to tell what the
// conversation forwarded before from an edit by the client.
void stableTransformAsync(const std::shared_ptr<Work>& work, json::Array& messages, std::string& body,
                          const std::string& method, const std::string& path, const CompressionContext& context,
                          SummaryTarget target, const Executor& run, std::function<void(ChatOutcome)> done) {
    StableInput input;
    // Digests come before transformMessages() edits the list in place. The call also fills
    // `work->sizes`, which the estimate below reads.
    input.digests = messageDigests(messages, work->sizes);
    input.key = conversationKey(messages, target.owner);
    work->before = estTokensOfSizes(work->sizes);
    // With `keepLast` at 20, a list of 20 messages goes on unpruned and one of 21 is worked on.
    if (static_cast<std::int64_t>(messages.size()) <= context.tuning.keepLast) return done({});
    work->pruned = transformMessages(messages, context.tuning, &input.edits, DuplicateRule::KeepEarliestIdentical);
    input.sizes = work->sizes;
    // Only edited messages are measured again, and in the copy, so `work->sizes` still describes
    // the client's messages.
    for (const MessageEdit& edit : input.edits) input.sizes[edit.index] = estimateSize(messages[edit.index]);

    stableCompressAsync(messages, context, std::move(target), std::move(input), run,
                        [work, &body, &method, &path, &counters = context.counters,
                         done = std::move(done)](StableResult result) {
        // A negative total means there is no result to forward, so the body stays as it came.
        if (result.afterTokens < 0) return done({});
        // The counts are those the stage reports, not `work->pruned`, so the log and the test for
        // changes in finish() follow what is forwarded.
        done(finish(*work, body, method, path, counters, result.edits, result.count, result.fresh,
                    result.afterTokens));
    });
}

}  // namespace

void transformRequestAsync(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                           const std::string& query, const Headers& headers, const UpstreamUrl& upstream,
                           const CompressionContext& context, const Executor& run, std::stop_token stop,
                           std::function<void(ChatOutcome)> done) {
    if (body.empty()) return done({});
    if (format != ApiFormat::ChatCompletions) {
        return transformNativeAsync(format, body, method, path, query, headers, upstream, context, run, std::move(stop),
                                    std::move(done));
    }
    // On the heap and shared, because `done` may come after this function has returned.
    auto work = std::make_shared<Work>();
    if (json::parse(body, work->root) || !work->root.isObject()) return done({});
    json::Value* messagesValue = work->root.asObject().find("messages");
    if (!messagesValue || !messagesValue->isArray() || messagesValue->asArray().empty()) return done({});
    json::Array& messages = messagesValue->asArray();
    const json::Value* model = work->root.find("model");
    // The tools pointer leads into the tree and the upstream pointer to the caller's object, so
    // both must outlast the summary stage.
    SummaryTarget target{&upstream, model && model->isString() ? model->asString() : std::string(), path,
                         std::string(headers.get("Authorization")), std::move(stop), work->root.find("tools")};
    target.owner = conversationOwner(upstream, target.model, credentialOf(headers));
    if (context.tuning.stablePrefix) {
        return stableTransformAsync(work, messages, body, method, path, context, std::move(target), run,
                                    std::move(done));
    }

    work->sizes = estimateSizes(messages);
    work->before = estTokensOfSizes(work->sizes);
    std::vector<MessageEdit> edited;
    work->pruned = transformMessages(messages, context.tuning, &edited);
    // Brings the sizes in step with the pruned list without measuring untouched messages again;
    // `before` was taken above and keeps the old total.
    for (const MessageEdit& edit : edited) work->sizes[edit.index] = estimateSize(messages[edit.index]);

    maybeCompressAsync(messages, context, std::move(target), work->sizes, run,
                       [work, &messages, &body, &method, &path, &counters = context.counters,
                        done = std::move(done)](CompressResult summary) {
        // A rebuilt list is mostly new in shape; the kept window is small, so size it afresh.
        const std::int64_t after = summary.count > 0 ? estTokens(messages) : estTokensOfSizes(work->sizes);
        done(finish(*work, body, method, path, counters, work->pruned, summary.count, summary.fresh, after));
    });
}

ChatOutcome transformRequest(ApiFormat format, std::string& body, const std::string& method, const std::string& path,
                             const Headers& headers, const UpstreamUrl& upstream, const CompressionContext& context,
                             const std::string& query) {
    // Runs the asynchronous form to its end on this thread. The callback may hold references to
    // these locals because the frame stays until finish() has been called, and the outcome is
    // stored before that. The default stop token can never signal, so nothing here ends a summary
    // request early.
    CallerQueue here;
    ChatOutcome outcome;
    transformRequestAsync(format, body, method, path, query, headers, upstream, context, here.executor(), {},
                          [&](ChatOutcome result) {
        outcome = std::move(result);
        here.finish();
    });
    here.runUntilFinished();
    return outcome;
}

}  // namespace zemtra
