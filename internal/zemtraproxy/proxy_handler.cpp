/*
 * Turns a client request into a plan for the upstream request and sets up the writers its reply
 * passes through. planProxied reads one config, picks the upstream, maps the path and fills in the
 * outgoing request, taking the headers out of the client request as it goes. attachBody then
 * chooses how the body is sent, and ProxiedReply stacks the reply writers, whose held-back output
 * finish lets go.
 */
#include "zemtraproxy/proxy_handler.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "zemtraproxy/log.hpp"
#include "zemtraproxy/outgoing_http.hpp"
#include "zemtraproxy/routing.hpp"
#include "zemtraproxy/upgrade_tunnel.hpp"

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

}  // namespace

// Takes a decoded path: a space becomes %20 and a "?" becomes %3F, but an already encoded "%20"
// would turn into "%2520".
std::string encodePath(std::string_view path) {
    return boost::urls::encode(path, boost::urls::pchars + '/');
}

// hasQuery is tested instead of rawQuery being empty, so a request for "/a?" keeps its question
// mark.
std::string IncomingRequest::targetFor(std::string_view otherPath) const {
    return hasQuery ? encodePath(otherPath) + "?" + rawQuery : encodePath(otherPath);
}

ProxyPlan planProxied(IncomingRequest& request) {
    ProxyPlan plan;
    plan.config = activeConfig();
    const UpstreamMap& upstreams = *plan.config->Upstreams;

    Route target = route(request.headers, request.path, upstreams);
    auto found = upstreams.find(target.upstream);
    // An upstream that is missing from the map or has an empty URL falls back to the default one,
    // and the plan then carries the default's name.
    if (found == upstreams.end() || found->second.empty()) {
        target.upstream = kDefaultUpstreamName;
        found = upstreams.find(target.upstream);
    }
    const BaseUrl base = parseBaseUrl(found != upstreams.end() ? found->second : std::string());
    const std::string mapped = mapClientPath(base.path, std::move(target.clientPath));
    // Removed after route() has read the headers and before they move into the outgoing request,
    // so the upstream never receives it.
    request.headers.remove(kUpstreamHeader);
    plan.upstreamName = std::move(target.upstream);
    plan.upstream = UpstreamUrl{base.scheme, base.host};
    plan.origin = base.scheme + "://" + base.host;
    plan.path = finalPath(base.path, mapped);
    plan.requestTarget = request.targetFor(plan.path);
    plan.chat = isChatRequest(request.method, request.path);
    plan.clientBody = request.hasBody;
    logLine(request.method + " " + request.path + " -> " + plan.origin + plan.path);

    OutgoingRequest& outgoing = plan.outgoing;
    outgoing.method = request.method;
    outgoing.url = plan.origin + plan.requestTarget;
    outgoing.target = plan.requestTarget;
    outgoing.host = base.host;
    outgoing.loopback = base.loopback;
    outgoing.clientHeaders = std::move(request.headers);
    outgoing.clientAddress = request.clientAddress;
    plan.upgrade = wantsUpgrade(outgoing.clientHeaders);
    return plan;
}

// Stores a pointer to this plan's own body member, so call it once the plan is in its final place;
// a later move would leave the pointer aimed at the old object. A request without a body gets
// none, unless its method is POST, PUT or PATCH.
void ProxyPlan::attachBody() {
    const std::string& method = outgoing.method;
    if (holdsBody()) {
        outgoing.body = &body;
    } else if (clientBody) {
        outgoing.streamedBody = true;
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        outgoing.body = &body;  // an empty body, sent with "Content-Length: 0"
    }
}

ProxiedReply::ProxiedReply(ReplyWriter& client, const ProxyPlan& plan, ChatOutcome chatOutcome) : client_(client) {
    if (chatOutcome.count > 0) client.header().set("X-Zemtra-Compressed", std::to_string(chatOutcome.count));
    if (!chatOutcome.notice.empty() && plan.config->NotifyOn()) notify_.emplace(client, std::move(chatOutcome.notice));
    if (plan.chat) {
        // Usage wraps the notice writer, so notify_ must be built first. Reply bytes are counted
        // before they reach it, and the notice it adds further in is not counted.
        usage_.emplace(notify_ ? static_cast<ReplyWriter&>(*notify_) : client);
    }
}

// On CloseConnection a held-back reply stays unsent; finishing it would give a partial body a
// matching Content-Length and make it look complete.
void ProxiedReply::finish(ForwardOutcome outcome) {
    if (notify_ && outcome != ForwardOutcome::CloseConnection) notify_->finish();
}

}  // namespace zemtra
