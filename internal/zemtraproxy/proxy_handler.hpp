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
};

// The catch-all handler: picks the upstream, maps the path, runs the chat stage for chat
// requests and forwards through the reply wrappers.
ForwardOutcome serveProxied(IncomingRequest& request, ReplyWriter& client, ForwardContext& context);

// A path percent-encoded where a path needs it.
std::string encodePath(std::string_view path);

}  // namespace zemtra
