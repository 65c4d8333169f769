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

#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"

namespace zemtra {

class EventLoop;
struct IncomingRequest;

// One client connection on an event loop: reads requests one after another and answers
// each through the router (redirect, /health, or the catch-all handler). Everything runs
// on the loop's thread except the chat stage (on the server's work pool) and upgrade tunnels
// (on threads of their own), while the connection waits.
class Connection final : public std::enable_shared_from_this<Connection>,
                         private ClientOutput,
                         private ClientSide {
public:
    Connection(boost::asio::ip::tcp::socket socket, EventLoop& loop);
    ~Connection() override;

    void start();
    // Cuts the connection at once: its socket and any upstream transfer.
    void abort();
    // Cuts the connection when its client has hung up while a transfer for it runs.
    void checkClient();
    // Closes the connection when it has waited for its next request since before `limit`
    // with nothing of it come, and nothing of the last reply left to send.
    void closeIfIdleSince(std::chrono::steady_clock::time_point limit);

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
    struct ServedRequest;

    void readHead();
    void onHead(const boost::system::error_code& ec);
    void proxy(IncomingRequest& request);
    void readChatBody();
    void runChatStage();
    void endChatStage(ChatOutcome chatOutcome);
    void forward(ChatOutcome chatOutcome);
    void onForwarded(ForwardOutcome outcome);
    void endReply();
    void refuse(std::string_view statusLine);
    void startTunnel();

    // ClientOutput: reply bytes queue here and go out one write at a time.
    Error send(std::string& bytes) override;
    void writeNext();
    void onWritten(const boost::system::error_code& ec);
    void whenSent(std::function<void()> next);
    void close();
    void discardUntilClosed();

    // ClientSide: the transfer's view of this client.
    bool congested() const override;
    BodyPiece takeBody(char* buffer, std::size_t size) override;
    std::int64_t bodyLength() const override;
    std::int64_t bodyConsumed() const override { return bodyConsumed_; }
    void readBody(std::function<void()> then);

    boost::asio::ip::tcp::socket socket_;
    EventLoop& loop_;
    boost::beast::flat_buffer buffer_;
    std::string clientAddress_;
    std::optional<Parser> parser_;
    std::unique_ptr<ServedRequest> served_;  // the request being served
    bool aborted_ = false;
    bool closing_ = false;
    bool tunnelling_ = false;
    bool chatStage_ = false;        // the chat stage works on the request
    bool clientLeftEarly_ = false;  // the client hung up during it
    std::unique_ptr<boost::asio::steady_timer> lingerTimer_;
    bool waitingForRequest_ = false;
    std::chrono::steady_clock::time_point waitingSince_;

    std::string queued_;   // reply bytes waiting for the write in flight
    std::string writing_;  // the write in flight
    bool writeFailed_ = false;
    std::function<void()> whenSent_;

    std::string bodyBuffer_;  // request body bytes received, not yet taken
    std::size_t bodyBegin_ = 0;
    std::size_t bodyEnd_ = 0;
    std::int64_t bodyConsumed_ = 0;
    bool bodyReading_ = false;
    bool expectContinue_ = false;
    std::string bodyError_;
};

}  // namespace zemtra
