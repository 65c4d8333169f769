/*
 * Turns a failed upstream exchange into a log line and a complete JSON 502 reply for the client.
 */
#include "zemtraproxy/upstream/error_reply.hpp"

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

void writeUpstreamError(ReplyWriter& out, const std::string& upstreamName, const std::string& errorText) {
    logLine("upstream " + upstreamName + ": " + errorText);
    std::string body = R"({"error":{"message":)";
    json::writeString("Zemtra-proxy: upstream " + quote(upstreamName) + " unreachable (" + errorText + ")", body);
    body += R"(,"type":"upstream_error"}})";
    out.header().set("Content-Type", "application/json");
    // The body is built in full first, so its exact length is known before the head goes out.
    out.header().set("Content-Length", std::to_string(body.size()));
    out.writeHeader(502);
    (void)out.write(body);
    (void)out.flush();
}

}  // namespace zemtra
