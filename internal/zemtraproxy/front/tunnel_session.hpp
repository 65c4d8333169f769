#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "zemtraproxy/upstream/upstream_transfer.hpp"

namespace zemtra {

// How many upgraded connections relay at once, over all the loops of a run: each holds a
// thread for as long as it lasts.
class TunnelSlots {
public:
    explicit TunnelSlots(std::size_t limit) : limit_(limit) {}
    // False when every slot is taken.
    bool take();
    void give() { used_.fetch_sub(1, std::memory_order_acq_rel); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// A client connection taken over by an upgrade request: it is handed the client's socket and
// relays on a thread of its own, blocking, until either side closes. Its connection can still
// cut it from the event loop's thread.
class TunnelSession {
public:
    // `leftover`: bytes the client sent past the request head.
    TunnelSession(boost::asio::ip::tcp::socket socket, std::string leftover, OutgoingRequest request,
                  std::string requestTarget, std::string upstreamName);
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    // Sends the upgrade request and relays; returns once the tunnel is over and the client's
    // socket closed. `stopping` ends it early.
    void run(const std::atomic<bool>& stopping);
    // From any thread: wakes run() by shutting the socket down; it closes when run() is done.
    void cut();

private:
    std::mutex mu_;  // the socket is closed once, and never cut after
    bool closed_ = false;
    boost::asio::ip::tcp::socket socket_;
    std::string leftover_;
    OutgoingRequest request_;
    std::string requestTarget_;
    std::string upstreamName_;
};

}  // namespace zemtra
