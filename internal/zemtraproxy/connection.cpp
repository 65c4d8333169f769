/*
 * Serves one client socket with blocking calls, one request after another, until an exchange rules
 * out reuse or the connection is aborted. Each round parses a header, then answers with a
 * redirect, the health report or the proxied reply. The request body is not read up front: the
 * handler pulls it through the same parser and buffer that read the header. Another thread may end
 * the loop through abort, which shares the abort flag and the mutex-guarded closed state with it.
 */
#include "zemtraproxy/connection.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "zemtraproxy/client_reply.hpp"
#include "zemtraproxy/health.hpp"
#include "zemtraproxy/platform.hpp"
#include "zemtraproxy/proxy_handler.hpp"
#include "zemtraproxy/routing.hpp"

namespace zemtra {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;

namespace {

// All header lines of one request together.
constexpr std::size_t kHeaderLimit = 1 << 20;

// The body of the request being served, read from the client as it is forwarded.
class ClientBody final : public BodySource {
public:
    ClientBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser)
        : socket_(socket), buffer_(buffer), parser_(parser) {
        const auto expect = parser.get()[http::field::expect];
        // Version 11 stands for HTTP/1.1; an older client's Expect header is ignored, as interim
        // replies came with 1.1.
        expectContinue_ = parser.get().version() >= 11 && boost::beast::iequals(expect, "100-continue");
    }

    // Returns 0 with no error set only at the end of the body; on failure it returns 0 and sets
    // error.
    std::size_t read(char* out, std::size_t size, Error& error) override {
        if (expectContinue_) {
            expectContinue_ = false;  // the client waits for this before it sends the body
            boost::system::error_code ec;
            boost::asio::write(socket_, boost::asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
            if (ec) {
                error = Error(ec.message());
                return 0;
            }
        }
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out;
            body.size = size;
            boost::system::error_code ec;
            http::read_some(socket_, buffer_, parser_, ec);
            // need_buffer only says that out is full, with more body to come, so it counts as
            // success.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                error = Error("reading the request body: " + ec.message());
                return 0;
            }
            // The parser lowers body.size to the room left: of 4096 bytes with 1000 left, 3096
            // were filled. A step that yields no payload, such as one that parsed only chunk
            // framing, loops again, since returning 0 would look like the end.
            const auto n = size - body.size;
            if (n > 0) {
                consumed_ += static_cast<std::int64_t>(n);
                return n;
            }
        }
        return 0;
    }

    std::int64_t length() const override {
        const auto length = parser_.content_length();
        // -1 stands for a length the header does not give, as with a chunked body.
        return length ? static_cast<std::int64_t>(*length) : -1;
    }

    std::int64_t consumed() const override { return consumed_; }

private:
    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expectContinue_ = false;
    std::int64_t consumed_ = 0;
};

// A short reply that ends the connection: the request could not be read.
void refuse(boost::asio::ip::tcp::socket& socket, std::string_view statusLine) {
    std::string reply = "HTTP/1.1 ";
    reply += statusLine;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += statusLine;
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
}

// Errors that mean the client went away or the socket was shut down, where a 400 reply would have
// no reader.
bool quietEnd(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
           ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
           ec == boost::asio::error::broken_pipe || ec == boost::asio::error::not_connected ||
           ec == boost::asio::error::bad_descriptor || ec == http::error::partial_message;
}

void redirect(ClientReply& reply, const std::string& method, std::string location) {
    reply.header().set("Location", location);
    reply.header().set("Content-Type", "text/html; charset=utf-8");
    std::string body;
    // HEAD builds the same body as GET so that Content-Length matches; other methods get an empty
    // one.
    if (method == "GET" || method == "HEAD") body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(301);
    (void)reply.write(body);
}

void health(ClientReply& reply) {
    const std::string body = healthBody(readStats());
    reply.header().set("Content-Type", "application/json");
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(200);
    (void)reply.write(body);
}

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, UpstreamPool& pool)
    : socket_(std::move(socket)), lease_(pool) {}

void Connection::run() {
    boost::system::error_code ec;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) clientAddress_ = remote.address().to_string();
    while (!aborted_.load(std::memory_order_acquire) && serveOne()) {
    }
    // Closing and setting closed_ happen under one lock, so abort cannot shut down a handle number
    // the system has already given to another socket.
    std::lock_guard lock(closeMu_);
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    closed_ = true;
}

void Connection::abort() {
    // Set before the shutdown, so that the serving thread, once its blocked call returns, finds
    // the flag and leaves the loop.
    aborted_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(closeMu_);
        // Goes through the native handle, as the socket object is in use by the serving thread,
        // which also does the closing.
        if (!closed_) platform::shutdownSocket(static_cast<long long>(socket_.native_handle()));
    }
    lease_.wakeup();
}

bool Connection::serveOne() {
    // The parser is new for each request, but buffer_ lives on with the connection and may already
    // hold the start of the next one.
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies stream through, or are held whole for chat
    boost::system::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    if (ec) {
        if (ec == http::error::header_limit) {
            refuse(socket_, "431 Request Header Fields Too Large");
        } else if (!quietEnd(ec) && !aborted_) {
            refuse(socket_, "400 Bad Request");
        }
        return false;
    }
    auto& message = parser.get();

    IncomingRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_uri(target);
    if (!url) {
        refuse(socket_, "400 Bad Request");
        return false;
    }
    // The path is percent-decoded here, while the query stays encoded; hasQuery tells "/a?" from
    // "/a".
    request.path = url->path();
    if (request.path.empty()) request.path = "/";
    request.hasQuery = url->has_query();
    request.rawQuery = url->encoded_query();
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.clientAddress = clientAddress_;
    ClientBody body(socket_, buffer_, parser);
    // The body stays unset when the header alone completes the message.
    if (!parser.is_done()) request.body = &body;

    ClientReply reply(socket_, message.version(), request.method == "HEAD", message.keep_alive(),
                      [&parser] { return parser.is_done(); });
    if (auto clean = cleanPathRedirect(request.path)) {
        redirect(reply, request.method, request.targetFor(*clean));
    } else if (request.path == "/health") {
        health(reply);
    } else {
        // Bytes read past the header, handed on as a view into buffer_ and not as a copy.
        const auto leftover = buffer_.data();
        ForwardContext context{lease_, {}, aborted_, socket_.native_handle(),
                               {static_cast<const char*>(leftover.data()), leftover.size()}};
        if (serveProxied(request, reply, context) == ForwardOutcome::CloseConnection) return false;
    }
    if (reply.finish()) return false;
    // An unread body rules out reuse: its remaining bytes would be parsed as the next request's
    // header.
    return reply.keepAlive() && parser.is_done();
}

}  // namespace zemtra
