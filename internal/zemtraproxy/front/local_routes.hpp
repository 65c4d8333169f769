#pragma once

#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/front/proxy_plan.hpp"
#include "zemtraproxy/front/server_context.hpp"

namespace zemtra {

// Answers the requests the proxy serves itself: a path that is not clean gets the redirect to
// its clean form, "/health" the statistics. False for every other request, which is proxied.
bool answerLocally(const IncomingRequest& request, ClientReply& reply, ServerContext& server);

}  // namespace zemtra
