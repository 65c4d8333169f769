#pragma once

#include <chrono>
#include <cstddef>

namespace zemtra {

// How long a client may take over each part of a request, and how many upgraded connections
// may relay at once. The listener is open to the whole network by default: without these, a
// few hundred sockets that stop half-way would hold descriptors and buffers for as long as
// their sender liked. The values follow common web servers' defaults; only tests change them.
struct ClientLimits {
    // Waiting for the first byte of the next request, as a web server's keep-alive time-out.
    std::chrono::milliseconds idle = std::chrono::minutes(2);
    // The whole request head, from its first byte; past it the client gets 408 and the
    // connection closes.
    std::chrono::milliseconds requestHead = std::chrono::seconds(60);
    // The request body without a byte while the proxy waits for one; past it the connection
    // closes without a reply (the client may already have been told to go on).
    std::chrono::milliseconds bodyProgress = std::chrono::seconds(60);
    // A pending reply without a byte taken by the client; past it the reply is released and
    // its upstream transfer stopped, as when the client hangs up.
    std::chrono::milliseconds sendProgress = std::chrono::seconds(60);
    // Upgraded connections relaying at once, each holding a thread; past it, 503.
    std::size_t maxTunnels = 128;
};

}  // namespace zemtra
