/*
 * Relays an upgraded client connection on a blocking thread and bounds how many do so at once.
 * run() lends the socket to both the reply writer and the tunnel, then closes it under the mutex.
 * cut() takes the same mutex, so another thread can interrupt the relay without racing that close.
 */
#include "zemtraproxy/front/tunnel_session.hpp"

#include <boost/asio/write.hpp>

#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/upstream/curl/upgrade_tunnel.hpp"

namespace zemtra {

namespace asio = boost::asio;

namespace {

// The reply goes out from the tunnel's own thread, which owns the socket for good.
class BlockingOutput final : public ClientOutput {
public:
    explicit BlockingOutput(asio::ip::tcp::socket& socket) : socket_(socket) {}

    Error send(std::string& bytes) override {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return ec ? Error(ec.message()) : Error();
    }

private:
    asio::ip::tcp::socket& socket_;
};

}  // namespace

bool TunnelSlots::take() {
    std::size_t used = used_.load(std::memory_order_relaxed);
    while (used < limit_) {
        // A failed exchange reloads `used`, so the limit is checked again against the current
        // count.
        if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

TunnelSession::TunnelSession(asio::ip::tcp::socket socket, std::string leftover, OutgoingRequest request,
                             std::string requestTarget, std::string upstreamName)
    : socket_(std::move(socket)), leftover_(std::move(leftover)), request_(std::move(request)),
      requestTarget_(std::move(requestTarget)), upstreamName_(std::move(upstreamName)) {}

void TunnelSession::run(const std::atomic<bool>& stopping) {
    boost::system::error_code ignored;
    // Asynchronous operations leave the native socket non-blocking; the relay on this thread needs
    // blocking calls.
    socket_.native_non_blocking(false, ignored);
    BlockingOutput output(socket_);
    ClientReply reply(output, 11, false, false, nullptr);
    TunnelClient client{socket_.native_handle(), leftover_, stopping};
    // The reply is finished only when the outcome does not already demand dropping the connection.
    if (tunnel(request_, requestTarget_, client, reply, upstreamName_) != ForwardOutcome::CloseConnection) {
        (void)reply.finish();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void TunnelSession::cut() {
    std::lock_guard lock(mu_);
    // Once closed, the descriptor's number may belong to another connection, so it must not be
    // shut down then.
    if (!closed_) platform::shutdownSocket(static_cast<long long>(socket_.native_handle()));
}

}  // namespace zemtra
