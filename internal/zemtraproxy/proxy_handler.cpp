#include "zemtraproxy/proxy_handler.hpp"

#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "zemtraproxy/chat_stage.hpp"
#include "zemtraproxy/config.hpp"
#include "zemtraproxy/counters.hpp"
#include "zemtraproxy/log.hpp"
#include "zemtraproxy/notify_writer.hpp"
#include "zemtraproxy/outgoing_http.hpp"
#include "zemtraproxy/routing.hpp"
#include "zemtraproxy/upgrade_tunnel.hpp"
#include "zemtraproxy/usage.hpp"

namespace zemtra {

namespace {

struct BaseUrl {
    std::string scheme;
    std::string host;  // with the port, as written
    std::string path;  // decoded
    bool loopback = false;
};

BaseUrl parseBaseUrl(const std::string& text) {
    BaseUrl base;
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return base;  // validated at start; an empty host fails the transfer cleanly
    const auto& url = *parsed;
    base.scheme = url.scheme();
    base.host = url.encoded_host_and_port();
    base.path = url.path();
    base.loopback = isLoopbackHost(base.host);
    return base;
}

// Reads a chat request's body whole, for the chat stage. What was read before a failure
// stays in `out` and is forwarded as it is.
Error readWhole(BodySource& body, std::string& out) {
    if (body.length() > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(body.length(), 64 << 20)));
    char buffer[64 * 1024];
    for (;;) {
        Error error;
        const auto n = body.read(buffer, sizeof buffer, error);
        if (error) return error;
        if (n == 0) return {};
        out.append(buffer, n);
    }
}

}  // namespace

std::string encodePath(std::string_view path) {
    return boost::urls::encode(path, boost::urls::pchars + '/');
}

std::string IncomingRequest::targetFor(std::string_view otherPath) const {
    return hasQuery ? encodePath(otherPath) + "?" + rawQuery : encodePath(otherPath);
}

ForwardOutcome serveProxied(IncomingRequest& request, ReplyWriter& client, ForwardContext& context) {
    const auto config = activeConfig();
    const UpstreamMap& upstreams = *config->Upstreams;

    Route target = route(request.headers, request.path, upstreams);
    auto found = upstreams.find(target.upstream);
    if (found == upstreams.end() || found->second.empty()) {
        target.upstream = kDefaultUpstreamName;
        found = upstreams.find(target.upstream);
    }
    const BaseUrl base = parseBaseUrl(found != upstreams.end() ? found->second : std::string());
    const std::string mapped = mapClientPath(base.path, std::move(target.clientPath));
    request.headers.remove(kUpstreamHeader);
    const bool chat = isChatRequest(request.method, request.path);
    const std::string path = finalPath(base.path, mapped);
    logLine(request.method + " " + request.path + " -> " + base.scheme + "://" + base.host + path);

    OutgoingRequest outgoing;
    outgoing.method = request.method;
    outgoing.url = base.scheme + "://" + base.host + request.targetFor(path);
    outgoing.host = base.host;
    outgoing.loopback = base.loopback;
    outgoing.clientHeaders = std::move(request.headers);
    outgoing.clientAddress = request.clientAddress;

    if (wantsUpgrade(outgoing.clientHeaders)) {
        counters::Requests.fetch_add(1, std::memory_order_relaxed);
        TunnelClient tunnelClient{context.clientSocket, context.clientLeftover, context.cancelled};
        return tunnel(outgoing, request.targetFor(path), tunnelClient, client, target.upstream);
    }

    std::string chatBody;
    ChatOutcome chatOutcome;
    if (chat && request.body) {
        // A body cut short is forwarded as read, uncompressed.
        if (!readWhole(*request.body, chatBody)) {
            chatOutcome = transformRequest(chatBody, request.method, path, outgoing.clientHeaders,
                                           UpstreamUrl{base.scheme, base.host});
        }
        outgoing.body = &chatBody;
    } else if (request.body) {
        outgoing.stream = request.body;
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        outgoing.body = &chatBody;  // an empty body, sent with "Content-Length: 0"
    }

    if (chatOutcome.count > 0) client.header().set("X-Zemtra-Compressed", std::to_string(chatOutcome.count));
    std::optional<NotifyWriter> notify;
    if (!chatOutcome.notice.empty() && config->NotifyOn()) notify.emplace(client, std::move(chatOutcome.notice));

    counters::Requests.fetch_add(1, std::memory_order_relaxed);

    context.origin = base.scheme + "://" + base.host;
    if (!chat) return forward(outgoing, client, target.upstream, context);
    ReplyWriter& inner = notify ? static_cast<ReplyWriter&>(*notify) : client;
    UsageWriter usage(inner);
    const ForwardOutcome outcome = forward(outgoing, usage, target.upstream, context);
    if (notify && outcome != ForwardOutcome::CloseConnection) notify->finish();
    return outcome;
}

}  // namespace zemtra
