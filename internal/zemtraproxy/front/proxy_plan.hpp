#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/front/request_kind.hpp"
#include "zemtraproxy/settings/active_settings.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/replies/notify_writer.hpp"
#include "zemtraproxy/replies/reply_writer.hpp"
#include "zemtraproxy/replies/usage.hpp"

namespace zemtra {

// A client request as the router hands it on: its path already clean.
struct IncomingRequest {
    std::string method;
    std::string path;      // percent-decoded, without the query
    std::string rawQuery;  // as sent, without "?"
    bool hasQuery = false;
    Headers headers;
    std::string clientAddress;
    bool hasBody = false;

    // A request target for another path: that path percent-encoded, with the client's query.
    std::string targetFor(std::string_view otherPath) const;
};

// Where the catch-all handler sends a request, worked out from it and the active settings.
struct ProxyPlan {
    std::shared_ptr<const Settings> settings;  // taken once, for the whole request
    std::string upstreamName;
    UpstreamUrl upstream;       // scheme and host
    std::string origin;         // scheme://host
    std::string path;           // the upstream-side path
    std::string requestTarget;  // that path encoded, with the client's query
    std::string query;          // the client's query as sent, without "?"
    std::optional<RequestKind> kind;  // a request in one of the formats the stage compresses
    bool upgrade = false;
    bool clientBody = false;    // the client sends a body
    std::string body;           // a chat body, read whole
    OutgoingRequest outgoing;

    // Whether the body is read whole for the chat stage before anything goes upstream.
    bool holdsBody() const { return kind && kind->holdsBody && clientBody; }
    // Points the outgoing request at its body; the plan must stay where it is after this.
    void attachBody();
};

// Routes the request by `settings`, maps its path and writes the log line. Takes the
// request's headers.
ProxyPlan planProxied(IncomingRequest& request, std::shared_ptr<const Settings> settings);

// The reply wrappers of a proxied request: the compression header, the notice when the
// request made a fresh summary, and usage accounting when its kind reads the reply.
class ProxiedReply {
public:
    ProxiedReply(ReplyWriter& client, const ProxyPlan& plan, ChatOutcome chatOutcome, TrafficStatistics& statistics);

    ReplyWriter& writer() {
        if (usage_) return *usage_;
        return notify_ ? static_cast<ReplyWriter&>(*notify_) : client_;
    }
    // After the transfer: the notice's closing bytes when the reply ended normally.
    void finish(ForwardOutcome outcome);

private:
    ReplyWriter& client_;
    std::optional<NotifyWriter> notify_;
    std::optional<UsageWriter> usage_;
};

// A path percent-encoded where a path needs it.
std::string encodePath(std::string_view path);

}  // namespace zemtra
