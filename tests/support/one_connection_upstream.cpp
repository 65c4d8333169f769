/*
 * Serves a single TCP connection on a thread of its own: run() accepts it, gathers bytes until the
 * request head is whole, stores the head under the lock and hands the socket to the test's
 * callback.
 */
#include "support/one_connection_upstream.hpp"

namespace zemtra::test {

using boost::asio::ip::tcp;

OneConnectionUpstream::OneConnectionUpstream(Serve serve)
    : serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the constructor body, when the members run() uses are already built.
    thread_ = std::thread([this] { run(); });
}

OneConnectionUpstream::~OneConnectionUpstream() {
    // Set before the shutdown, so a callback whose read ends because of it already finds the flag
    // true.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (peer_) peer_->shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
}

std::string OneConnectionUpstream::url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string OneConnectionUpstream::head() const {
    std::lock_guard lock(mu_);
    return head_;
}

void OneConnectionUpstream::run() {
    boost::system::error_code ec;
    peer_.emplace(io_);
    acceptor_.accept(*peer_, ec);
    if (ec) return;
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
        const auto n = peer_->read_some(boost::asio::buffer(buffer), ec);
        if (ec) return;
        received.append(buffer, n);
    }
    // For "GET / HTTP/1.1\r\n\r\nabc" the blank line is found at 14, so end is 18 and the callback
    // gets "abc".
    const auto end = received.find("\r\n\r\n") + 4;
    {
        std::lock_guard lock(mu_);
        head_ = received.substr(0, end);
    }
    serve_(*peer_, received.substr(end), stopping_);
}

}  // namespace zemtra::test
