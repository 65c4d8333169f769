#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"

namespace zemtra {

class EventLoop;
class Exchange;
class TunnelSession;
struct OutgoingRequest;

// One client connection on an event loop: reads request heads and bodies and writes replies,
// one request after another. A request the proxy answers itself goes to the local routes, any
// other to an exchange, which the connection serves with its body and its output. Everything
// runs on the loop's thread but the chat stage (on the server's work pool) and upgrade tunnels
// (on threads of their own).
class Connection final : public std::enable_shared_from_this<Connection>,
                         private ClientOutput,
                         private ClientSide {
public:
    Connection(boost::asio::ip::tcp::socket socket, EventLoop& loop);
    ~Connection() override;

    void start();
    // Cuts the connection at once: its socket and any upstream transfer or tunnel.
    void abort();
    // Cuts the connection when its client has hung up while an exchange for it is busy.
    void checkClient();
    // Holds the connection to the loop's deadlines: idle between requests, the request head,
    // the body's progress and the reply's. Called by the loop's periodic sweep.
    void checkDeadlines(std::chrono::steady_clock::time_point now);

    // What the exchange of the request uses.
    EventLoop& loop() { return loop_; }
    ClientSide& clientSide() { return *this; }
    bool aborted() const { return aborted_; }
    // The client closed its side, with nothing of it left to read.
    bool peerGone();
    std::int64_t bodyLength() const override;
    // Reads the rest of the request body onto `into`, then calls `then`: false when the body
    // was cut short or its framing broke off.
    void readWholeBody(std::string& into, std::function<void(bool complete)> then);
    // Answers with a bare status and closes.
    void refuse(std::string_view statusLine);
    // The reply is complete: the connection takes the next request, or closes when it cannot
    // carry one (or `closeAfter` says so) once the reply is sent.
    void endReply(bool closeAfter = false);
    // Once what was written has gone out, hands the socket to a tunnel for the upgrade request.
    void upgrade(const OutgoingRequest& request, const std::string& requestTarget, const std::string& upstreamName);

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    void readHead();
    void onHead(const boost::system::error_code& ec);
    void expireHead();
    void tunnelEnded();

    // ClientOutput: reply bytes queue here and go out one write at a time.
    Error send(std::string& bytes) override;
    void writeNext();
    void writeSome();
    void onWritten(const boost::system::error_code& ec, std::size_t written);
    void whenSent(std::function<void()> next);
    void close();
    void discardUntilClosed();

    // ClientSide: the transfer's view of this client.
    bool congested() const override;
    BodyPiece takeBody(char* buffer, std::size_t size) override;
    std::int64_t bodyConsumed() const override { return bodyConsumed_; }
    void readBody(std::function<void()> then);

    boost::asio::ip::tcp::socket socket_;
    EventLoop& loop_;
    boost::beast::flat_buffer buffer_;
    std::string clientAddress_;
    std::optional<Parser> parser_;
    // The request being served: its reply, and the exchange writing it when it is proxied.
    std::optional<ClientReply> reply_;
    std::unique_ptr<Exchange> exchange_;
    std::shared_ptr<TunnelSession> tunnel_;  // set once the connection is upgraded
    bool aborted_ = false;
    std::unique_ptr<boost::asio::steady_timer> lingerTimer_;
    bool waitingForRequest_ = false;
    std::chrono::steady_clock::time_point waitingSince_;
    // When the sweep first saw the next request's head begun; its deadline counts from there.
    std::optional<std::chrono::steady_clock::time_point> headSince_;
    bool headExpired_ = false;  // answered 408; what still comes is discarded
    bool headReading_ = false;  // a read of the head is in flight

    std::string queued_;   // reply bytes waiting for the write in flight
    std::string writing_;  // the write in flight
    std::size_t writeOffset_ = 0;  // how much of it the client took
    std::chrono::steady_clock::time_point sendProgressAt_;  // the last time it took some
    bool writeFailed_ = false;
    std::function<void()> whenSent_;

    std::string bodyBuffer_;  // request body bytes received, not yet taken
    std::size_t bodyBegin_ = 0;
    std::size_t bodyEnd_ = 0;
    std::int64_t bodyConsumed_ = 0;
    bool bodyReading_ = false;
    std::chrono::steady_clock::time_point bodyWaitSince_;  // the body read in flight began
    std::size_t bodyReadSize_;  // grows while reads fill it, so memory follows what arrives
    bool expectContinue_ = false;
    std::string bodyError_;
};

}  // namespace zemtra
