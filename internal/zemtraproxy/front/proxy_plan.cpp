/*
 * Turns a parsed request into what is needed to forward it, and wraps the client's reply for
 * notices and token counts. planProxied() picks the upstream, maps the path and moves the headers
 * out of the request. attachBody() must wait until a held body has been read, and ProxiedReply
 * then stacks its writers over the client.
 */
#include "zemtraproxy/front/proxy_plan.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/front/routing.hpp"
#include "zemtraproxy/upstream/request_fields.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

std::string encodePath(std::string_view path) {
    // A percent sign is encoded as well, "a%b" becoming "a%25b", so a path that is already encoded
    // would be encoded twice.
    return boost::urls::encode(path, boost::urls::pchars + '/');
}

std::string IncomingRequest::targetFor(std::string_view otherPath) const {
    // With hasQuery set and rawQuery empty, the target still ends in "?".
    return hasQuery ? encodePath(otherPath) + "?" + rawQuery : encodePath(otherPath);
}

ProxyPlan planProxied(IncomingRequest& request, std::shared_ptr<const Settings> settings) {
    ProxyPlan plan;
    plan.settings = std::move(settings);
    const UpstreamMap& upstreams = *plan.settings->config.Upstreams;

    Route target = route(request.headers, request.path, upstreams);
    auto found = upstreams.find(target.upstream);
    // An unknown name and one with an empty address both fall back to the default upstream; the
    // client path that route() chose is kept.
    if (found == upstreams.end() || found->second.empty()) {
        target.upstream = kDefaultUpstreamName;
        found = upstreams.find(target.upstream);
    }
    const UpstreamUrl base = UpstreamUrl::parse(found != upstreams.end() ? found->second : std::string());
    const std::string mapped = mapClientPath(base.path, std::move(target.clientPath));
    // This has to follow route(), which is given the headers, and precede their move into
    // clientHeaders, or the header would travel upstream.
    request.headers.remove(kUpstreamHeader);
    plan.upstreamName = std::move(target.upstream);
    plan.upstream = base;
    plan.origin = base.origin();
    plan.path = finalPath(base.path, mapped);
    plan.requestTarget = request.targetFor(plan.path);
    plan.kind = requestKindOf(request.method, request.path);
    if (request.hasQuery) plan.query = request.rawQuery;
    plan.clientBody = request.hasBody;
    logLine(request.method + " " + request.path + " -> " + plan.origin + plan.path);

    OutgoingRequest& outgoing = plan.outgoing;
    outgoing.method = request.method;
    outgoing.url = plan.origin + plan.requestTarget;
    outgoing.target = plan.requestTarget;
    outgoing.host = base.host;
    outgoing.loopback = isLoopbackHost(base.host);
    outgoing.clientHeaders = std::move(request.headers);
    outgoing.clientAddress = request.clientAddress;
    plan.upgrade = wantsUpgrade(outgoing.clientHeaders);
    // A reply whose usage is read must come in a coding the proxy can read.
    if (plan.kind && plan.kind->usage) offerReadableCodings(outgoing.clientHeaders);
    return plan;
}

void ProxyPlan::attachBody() {
    const std::string& method = outgoing.method;
    if (holdsBody()) {
        // This points into the plan itself, so the plan must stay where it is from here on; text
        // later assigned to body is seen through the same pointer.
        outgoing.body = &body;
    } else if (clientBody) {
        outgoing.streamedBody = true;
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        outgoing.body = &body;  // an empty body, sent with "Content-Length: 0"
    }
}

ProxiedReply::ProxiedReply(ReplyWriter& client, const ProxyPlan& plan, ChatOutcome chatOutcome,
                           TrafficStatistics& statistics)
    : client_(client) {
    if (chatOutcome.count > 0) client.header().set("X-Zemtra-Compressed", std::to_string(chatOutcome.count));
    if (!chatOutcome.notice.empty() && plan.settings->config.NotifyOn()) {
        notify_.emplace(client, std::move(chatOutcome.notice));
    }
    // The usage writer sits outermost and passes on to the notice writer when there is one,
    // otherwise straight to the client.
    ReplyWriter& inner = notify_ ? static_cast<ReplyWriter&>(*notify_) : client;
    if (plan.kind && plan.kind->usage) {
        usage_.emplace(inner, *plan.kind->usage,
                       [&statistics](std::int64_t tokens) { statistics.recordTokens(tokens); });
    }
}

void ProxiedReply::finish(ForwardOutcome outcome) {
    // When the connection must close after the reply, the notice is left unfinished.
    if (notify_ && outcome != ForwardOutcome::CloseConnection) notify_->finish();
}

}  // namespace zemtra
