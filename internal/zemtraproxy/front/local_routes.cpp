/*
 * Writes complete replies to requests that no upstream needs to see, testing for a redirect before
 * the health route, so a path that needs cleaning never gets statistics straight away. Each helper
 * sets its headers, then calls writeHeader(), then writes the body.
 */
#include "zemtraproxy/front/local_routes.hpp"

#include <string>

#include "zemtraproxy/front/routing.hpp"
#include "zemtraproxy/replies/statistics.hpp"

namespace zemtra {

namespace {

void redirect(ClientReply& reply, const std::string& method, std::string location) {
    reply.header().set("Location", location);
    reply.header().set("Content-Type", "text/html; charset=utf-8");
    std::string body;
    if (method == "GET" || method == "HEAD") body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(301);
    (void)reply.write(body);
}

void health(ClientReply& reply, ServerContext& server) {
    // The temporary snapshot lives until this whole statement ends, so the upstream map stays
    // valid while it is read.
    const std::string body = healthBody(server.statistics.read(*server.settings.snapshot()->config.Upstreams));
    reply.header().set("Content-Type", "application/json");
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(200);
    (void)reply.write(body);
}

}  // namespace

bool answerLocally(const IncomingRequest& request, ClientReply& reply, ServerContext& server) {
    if (auto clean = cleanPathRedirect(request.path)) {
        // The query is kept: a clean path "/health" with raw query "x=1" gives "/health?x=1".
        redirect(reply, request.method, request.targetFor(*clean));
        return true;
    }
    if (request.path == "/health") {
        health(reply, server);
        return true;
    }
    return false;
}

}  // namespace zemtra
