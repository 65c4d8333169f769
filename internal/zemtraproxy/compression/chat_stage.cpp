#include "zemtraproxy/compression/chat_stage.hpp"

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

ChatOutcome transformRequest(std::string& body, const std::string& method, const std::string& path,
                             const Headers& headers, const UpstreamUrl& upstream) {
    if (body.empty()) return {};
    json::Value root;
    if (json::parse(body, root) || !root.isObject()) return {};
    json::Value* messagesValue = root.asObject().find("messages");
    if (!messagesValue || !messagesValue->isArray() || messagesValue->asArray().empty()) return {};
    json::Array& messages = messagesValue->asArray();

    std::vector<std::size_t> sizes = canonicalSizes(messages);
    const std::int64_t before = estTokensOfSizes(sizes);
    std::vector<std::size_t> edited;
    const PruneCounts pruned = transformMessages(messages, &edited);
    for (const std::size_t i : edited) sizes[i] = json::canonicalSize(messages[i]);
    const json::Value* model = root.find("model");
    const std::string modelName = model && model->isString() ? model->asString() : std::string();
    const std::string authorization(headers.get("Authorization"));
    const CompressResult summary = maybeCompress(messages, &upstream, modelName, path, authorization, sizes);
    // A rebuilt list is mostly new in shape; the kept window is small, so size it afresh.
    const std::int64_t after = summary.count > 0 ? estTokens(messages) : estTokensOfSizes(sizes);

    if (!pruned.any() && summary.count == 0) return {};  // forwarded as the client wrote it
    body = json::toCanonical(root);

    const std::int64_t saved = before - after;
    if (saved > 0) counters::SavedEstTok.fetch_add(saved, std::memory_order_relaxed);
    logLine(method + " " + path + " msgs=" + std::to_string(messages.size()) + " est " + std::to_string(before) +
            "->" + std::to_string(after) + " (-" + std::to_string(saved > 0 ? saved : 0) +
            ") dedup=" + std::to_string(pruned.dedup) + " err=" + std::to_string(pruned.err) +
            " prune=" + std::to_string(pruned.prune) + " cot=" + std::to_string(pruned.cot) +
            " sum=" + std::to_string(summary.count));
    return {summary.count, summary.fresh ? compressionNotice(summary.count, before, after) : std::string()};
}

}  // namespace zemtra
