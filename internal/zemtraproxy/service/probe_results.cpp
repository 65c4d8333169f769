/*
 * Writes the two probe results as JSON text by appending to a single string, with no value tree in
 * between. The order of the key() calls is the field order of the output, and each key() must be
 * followed by exactly one value.
 */
#include "zemtraproxy/service/probe_results.hpp"

#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

void key(std::string_view name, std::string& out) {
    // Length 1 means only the opening brace is there, so the first field gets no comma; after
    // {"ok":true the length is 10 and one is added.
    if (out.size() > 1) out += ',';
    json::writeString(name, out);
    out += ':';
}

void boolean(bool b, std::string& out) { out += b ? "true" : "false"; }

}  // namespace

std::string toJson(const UpstreamTest& result) {
    std::string out = "{";
    key("ok", out);
    boolean(result.OK, out);
    key("status", out);
    out += std::to_string(result.Status);
    key("latencyMs", out);
    out += std::to_string(result.LatencyMs);
    key("models", out);
    out += '[';
    for (std::size_t i = 0; i < result.Models.size(); ++i) {
        if (i > 0) out += ',';
        json::writeString(result.Models[i], out);
    }
    out += ']';
    key("error", out);
    json::writeString(result.Error, out);
    out += '}';
    return out;
}

std::string toJson(const MessageTest& result) {
    std::string out = "{";
    key("ok", out);
    boolean(result.OK, out);
    key("reply", out);
    json::writeString(result.Reply, out);
    key("model", out);
    json::writeString(result.Model, out);
    key("latencyMs", out);
    out += std::to_string(result.LatencyMs);
    key("error", out);
    json::writeString(result.Error, out);
    key("viaProxy", out);
    boolean(result.ViaProxy, out);
    out += '}';
    return out;
}

}  // namespace zemtra
