/*
 * Prepares the header fields that cross the proxy in either direction and the reply for a failed
 * upstream. Both directions share one filter that works on a copy, so the caller's fields stay
 * intact; the request side then adds what the upstream needs. The error reply builds its body
 * first, because its length goes into the head.
 */
#include "zemtraproxy/forwarder.hpp"

#include <array>

#include "zemtraproxy/json.hpp"
#include "zemtraproxy/log.hpp"

namespace zemtra {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Hop-by-hop fields: the fixed list and every field the Connection header names.
Headers withoutHopByHop(const Headers& in) {
    Headers out = in;
    // Tokens are read from `in` while fields leave `out`, so the walk never touches what it
    // removes.
    forEachToken(in, "Connection", [&](std::string_view token) {
        if (!token.empty()) out.remove(token);
    });
    for (auto name : kHopByHop) out.remove(name);
    return out;
}

}  // namespace

Headers upstreamRequestHeaders(const Headers& client, std::string_view clientAddress) {
    Headers out = withoutHopByHop(client);
    // The filter has dropped Te, so the client's own fields are asked; no token but trailers
    // passes on.
    if (hasToken(client, "Te", "trailers")) out.set("Te", "trailers");

    std::string forwarded;
    // Repeated fields join in order: "a, b" and "c" from client d give "a, b, c, d".
    for (auto value : client.values("X-Forwarded-For")) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += value;
    }
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += clientAddress;
    out.set("X-Forwarded-For", std::move(forwarded));
    return out;
}

Headers clientReplyHeaders(const Headers& upstream) { return withoutHopByHop(upstream); }

void writeUpstreamError(ReplyWriter& out, const std::string& upstreamName, const std::string& errorText) {
    logLine("upstream " + upstreamName + ": " + errorText);
    std::string body = R"({"error":{"message":)";
    json::writeString("Zemtra-proxy: upstream " + quote(upstreamName) + " unreachable (" + errorText + ")", body);
    body += R"(,"type":"upstream_error"}})";
    out.header().set("Content-Type", "application/json");
    out.header().set("Content-Length", std::to_string(body.size()));
    out.writeHeader(502);
    (void)out.write(body);
    (void)out.flush();
}

}  // namespace zemtra
