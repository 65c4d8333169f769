#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "zemtraproxy/forwarder.hpp"
#include "zemtraproxy/upstream_pool.hpp"

namespace zemtra {

// One client connection, served on a thread of its own: reads requests one after another
// and answers each through the router (redirect, /health, or the catch-all handler).
class Connection {
public:
    Connection(boost::asio::ip::tcp::socket socket, UpstreamPool& pool);

    // Serves until the client closes, a reply cannot continue, or abort() is called.
    void run();
    // Cuts the connection at once, from any thread: its socket and any upstream transfer.
    void abort();

private:
    bool serveOne();

    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string clientAddress_;
    std::atomic<bool> aborted_{false};
    std::mutex closeMu_;  // abort() must never reach a descriptor number reused after close
    bool closed_ = false;
    SessionLease lease_;
};

}  // namespace zemtra
