#pragma once

#include <string>

#include "zemtraproxy/forwarder.hpp"
#include "zemtraproxy/headers.hpp"
#include "zemtraproxy/reply_writer.hpp"

namespace zemtra {

// A client request as the router hands it on: its path already clean.
struct IncomingRequest {
    std::string method;
    std::string path;      // percent-decoded, without the query
    std::string rawQuery;  // as sent, without "?"
    bool hasQuery = false;
    Headers headers;
    std::string clientAddress;
    BodySource* body = nullptr;  // null when the request carries no body

    // A request target for another path: that path percent-encoded, with the client's query.
    std::string targetFor(std::string_view otherPath) const;
};

// The catch-all handler: picks the upstream, maps the path, runs the chat stage for chat
// requests and forwards through the reply wrappers.
ForwardOutcome serveProxied(IncomingRequest& request, ReplyWriter& client, ForwardContext& context);

// A path percent-encoded where a path needs it.
std::string encodePath(std::string_view path);

}  // namespace zemtra
