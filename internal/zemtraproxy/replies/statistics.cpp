/*
 * Turns a statistics record into JSON text in two ways. The health body is appended piece by piece
 * to one string, so its member order and spacing are set here, and it leaves out the running flag,
 * the address and the session store problem. The settings record goes through the record writer,
 * which must see each key before its value.
 */
#include "zemtraproxy/replies/statistics.hpp"

#include <charconv>
#include <string_view>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/json/record_writer.hpp"

namespace zemtra {

namespace {

// Names and URLs go through the string writer, as either may hold characters JSON must escape; an
// empty map gives {}.
void appendUpstreams(const UpstreamMap& upstreams, std::string& out) {
    // std::map already walks names in byte order, as the canonical form wants.
    out.push_back('{');
    bool first = true;
    for (const auto& [name, url] : upstreams) {
        if (!first) out.push_back(',');
        first = false;
        json::writeString(name, out);
        out.push_back(':');
        json::writeString(url, out);
    }
    out.push_back('}');
}

// The leading comma means a member must already stand before this one in the object. The key is
// copied unescaped, so it must need no escaping.
void appendMember(std::string_view key, std::int64_t value, std::string& out) {
    out.append(",\"").append(key).append("\":");
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

// One digit after the point, rounded as printf rounds, and never with a locale's comma.
void appendOneDecimal(double value, std::string& out) {
    // Fixed notation writes out every digit: the largest double has 309 before the point, 312
    // characters with sign, point and decimal.
    char buf[400];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    if (result.ec == std::errc{}) out.append(buf, result.ptr);
    else out.append("0.0");
}

}  // namespace

std::string healthBody(const Stats& stats) {
    std::string out = "{\"status\":\"ok\",\"upstreams\":";
    appendUpstreams(stats.Upstreams, out);
    appendMember("requests", stats.Requests, out);
    appendMember("saved_est_tokens", stats.SavedEstTok, out);
    appendMember("compressions", stats.Compressions, out);
    appendMember("total_tokens", stats.TotalTokens, out);
    out.append(",\"tokens_per_sec\":");
    appendOneDecimal(stats.TokensPerSec, out);
    out.push_back('}');
    return out;
}

std::string statsToJson(const Stats& stats) {
    json::RecordWriter w;
    w.beginObject();
    w.key("running");
    w.boolean(stats.Running);
    w.key("addr");
    w.string(stats.Addr);
    w.key("upstreams");
    w.textMap(stats.Upstreams);
    w.key("requests");
    w.integer(stats.Requests);
    w.key("saved_est_tokens");
    w.integer(stats.SavedEstTok);
    w.key("compressions");
    w.integer(stats.Compressions);
    w.key("total_tokens");
    w.integer(stats.TotalTokens);
    w.key("tokens_per_sec");
    w.real(stats.TokensPerSec);
    if (!stats.SessionStoreProblem.empty()) {
        w.key("session_store_problem");
        w.string(stats.SessionStoreProblem);
    }
    w.endObject();
    return w.take();
}

}  // namespace zemtra
