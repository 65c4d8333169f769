#include "zemtraproxy/compression/chat_stage.hpp"

#include <memory>
#include <vector>

#include "zemtraproxy/replies/traffic_counters.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {

namespace {

std::string compressionNotice(std::int64_t summarised, std::int64_t before, std::int64_t after) {
    return "[Zemtra-proxy: context compressed \xE2\x80\x94 " + std::to_string(summarised) +
           " older messages summarized, est " + std::to_string(before) + "\xE2\x86\x92" + std::to_string(after) +
           " tokens]";
}

}  // namespace

void transformRequestAsync(std::string& body, const std::string& method, const std::string& path,
                           const Headers& headers, const UpstreamUrl& upstream, const Executor& run,
                           std::stop_token stop, std::function<void(ChatOutcome)> done) {
    // What the request's stage works on, until its summary stage is through.
    struct Work {
        json::Value root;
        std::vector<std::size_t> sizes;
        std::int64_t before = 0;
        PruneCounts pruned;
    };
    if (body.empty()) return done({});
    auto work = std::make_shared<Work>();
    if (json::parse(body, work->root) || !work->root.isObject()) return done({});
    json::Value* messagesValue = work->root.asObject().find("messages");
    if (!messagesValue || !messagesValue->isArray() || messagesValue->asArray().empty()) return done({});
    json::Array& messages = messagesValue->asArray();

    work->sizes = canonicalSizes(messages);
    work->before = estTokensOfSizes(work->sizes);
    std::vector<std::size_t> edited;
    work->pruned = transformMessages(messages, &edited);
    for (const std::size_t i : edited) work->sizes[i] = json::canonicalSize(messages[i]);
    const json::Value* model = work->root.find("model");
    SummaryTarget target{&upstream, model && model->isString() ? model->asString() : std::string(), path,
                         std::string(headers.get("Authorization")), std::move(stop)};

    maybeCompressAsync(messages, std::move(target), work->sizes, run,
                       [work, &messages, &body, &method, &path, done = std::move(done)](CompressResult summary) {
        // A rebuilt list is mostly new in shape; the kept window is small, so size it afresh.
        const std::int64_t after = summary.count > 0 ? estTokens(messages) : estTokensOfSizes(work->sizes);
        const PruneCounts& pruned = work->pruned;
        if (!pruned.any() && summary.count == 0) return done({});  // forwarded as the client wrote it
        body = json::toCanonical(work->root);

        const std::int64_t before = work->before;
        const std::int64_t saved = before - after;
        if (saved > 0) counters::SavedEstTok.fetch_add(saved, std::memory_order_relaxed);
        logLine(method + " " + path + " msgs=" + std::to_string(messages.size()) + " est " + std::to_string(before) +
                "->" + std::to_string(after) + " (-" + std::to_string(saved > 0 ? saved : 0) +
                ") dedup=" + std::to_string(pruned.dedup) + " err=" + std::to_string(pruned.err) +
                " prune=" + std::to_string(pruned.prune) + " cot=" + std::to_string(pruned.cot) +
                " sum=" + std::to_string(summary.count));
        done({summary.count, summary.fresh ? compressionNotice(summary.count, before, after) : std::string()});
    });
}

ChatOutcome transformRequest(std::string& body, const std::string& method, const std::string& path,
                             const Headers& headers, const UpstreamUrl& upstream) {
    CallerQueue here;
    ChatOutcome outcome;
    transformRequestAsync(body, method, path, headers, upstream, here.executor(), {}, [&](ChatOutcome result) {
        outcome = std::move(result);
        here.finish();
    });
    here.runUntilFinished();
    return outcome;
}

}  // namespace zemtra
