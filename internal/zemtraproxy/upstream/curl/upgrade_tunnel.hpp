#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

// The client's side of a connection that may be taken over by an upgrade.
struct TunnelClient {
    CurlSocket socket;
    std::string_view leftover;  // bytes the client sent past the request head
    const std::atomic<bool>& cancelled;
};

// Sends an upgrade request on a connection of its own. On 101 the reply head goes to the
// client and bytes are relayed both ways until either side closes; any other reply is
// relayed as it comes until the upstream closes. With no reply head, the 502 error reply
// goes through `out`. Afterwards the client connection carries nothing more.
ForwardOutcome tunnel(const OutgoingRequest& request, std::string_view requestTarget, TunnelClient& client,
                      ReplyWriter& out, const std::string& upstreamName);

}  // namespace zemtra
