#include "zemtraproxy/settings/config_json.hpp"

#include <optional>
#include <utility>

#include "zemtraproxy/json/record_writer.hpp"

namespace zemtra {

namespace {

void write(const Config& record, json::RecordWriter& w) {
    w.beginObject();
    w.key("host");
    w.string(record.Host);
    w.key("port");
    w.integer(record.Port);
    w.key("upstreams");
    w.textMap(record.Upstreams.value_or(UpstreamMap{}));  // std::map: ascending byte order
    w.key("notify");
    if (record.Notify) {
        w.boolean(*record.Notify);
    } else {
        w.null();
    }
    const std::pair<const char*, const std::optional<std::int64_t>*> counts[] = {
        {"compressThreshold", &record.CompressThreshold},
        {"compressEvery", &record.CompressEvery},
        {"summaryMaxTokens", &record.SummaryMaxTokens},
    };
    for (const auto& [name, value] : counts) {
        if (!*value) continue;
        w.key(name);
        w.integer(**value);
    }
    if (!record.Fidelity.empty()) {
        w.key("fidelity");
        w.string(record.Fidelity);
    }
    if (record.StripReasoning) {
        w.key("stripReasoning");
        w.boolean(*record.StripReasoning);
    }
    if (record.ContextWindow) {
        w.key("contextWindow");
        w.integer(*record.ContextWindow);
    }
    if (record.StablePrefix) {
        w.key("stablePrefix");
        w.boolean(true);
    }
    w.endObject();
}

}  // namespace

Error decodeConfigValue(const json::Value& root, Config& into) {
    json::RecordDecoder decode(root);
    decode.text("host", into.Host);
    decode.integer("port", into.Port);
    if (!into.Upstreams) into.Upstreams.emplace();
    decode.textMap("upstreams", *into.Upstreams);
    decode.boolean("notify", into.Notify);
    decode.integer("compressThreshold", into.CompressThreshold);
    decode.integer("compressEvery", into.CompressEvery);
    decode.integer("summaryMaxTokens", into.SummaryMaxTokens);
    decode.text("fidelity", into.Fidelity);
    decode.boolean("stripReasoning", into.StripReasoning);
    decode.integer("contextWindow", into.ContextWindow);
    std::optional<bool> stablePrefix;
    decode.boolean("stablePrefix", stablePrefix);
    if (stablePrefix) into.StablePrefix = *stablePrefix;
    return decode.error();
}

Error decodeConfig(std::string_view text, Config& into) {
    json::Value root;
    if (Error error = json::parse(text, root)) return error;
    return decodeConfigValue(root, into);
}

std::string encodeConfig(const Config& record) {
    json::RecordWriter w(2);
    write(record, w);
    return w.take();
}

std::string configToJson(const Config& record) {
    json::RecordWriter w;
    write(record, w);
    return w.take();
}

}  // namespace zemtra
