#include "zemtraproxy/front/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "zemtraproxy/front/event_loop.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/front/proxy_plan.hpp"
#include "zemtraproxy/front/server_context.hpp"
#include "zemtraproxy/front/routing.hpp"
#include "zemtraproxy/upstream/curl/upgrade_tunnel.hpp"
#include "zemtraproxy/upstream/error_reply.hpp"

namespace zemtra {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// All header lines of one request together.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Request body bytes read from the client at a time.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Reply bytes the client may leave untaken before the upstream transfer pauses.
constexpr std::size_t kMaxBacklog = 256 * 1024;
// How long a closing connection keeps taking the rest of a request body.
constexpr std::chrono::seconds kLinger{5};

bool quietEnd(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
           ec == http::error::partial_message;
}

// A client socket with an end to read and nothing before it: the client closed its side.
bool peerGone(asio::ip::tcp::socket& socket) {
    char byte;
#ifdef _WIN32
    const int n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK);
    if (n == 0) return true;
    return n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK;
#else
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
#endif
}

enum class Codings { OnlyChunked, ChunkedTwice, Other };

// The transfer codings a request names, over all its Transfer-Encoding fields.
Codings requestCodings(const http::request_parser<http::buffer_body>::value_type& message) {
    int chunked = 0;
    bool other = false;
    const auto [first, last] = message.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list(field->value().data(), field->value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (boost::beast::iequals(coding, "chunked")) {
                ++chunked;
            } else {
                other = true;
            }
        }
    }
    if (other) return Codings::Other;
    return chunked > 1 ? Codings::ChunkedTwice : Codings::OnlyChunked;
}

void redirect(ClientReply& reply, const std::string& method, std::string location) {
    reply.header().set("Location", location);
    reply.header().set("Content-Type", "text/html; charset=utf-8");
    std::string body;
    if (method == "GET" || method == "HEAD") body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(301);
    (void)reply.write(body);
}

void health(ClientReply& reply, ServerContext& server) {
    const std::string body = healthBody(server.statistics.read(*server.settings.snapshot()->config.Upstreams));
    reply.header().set("Content-Type", "application/json");
    reply.header().set("Content-Length", std::to_string(body.size()));
    reply.writeHeader(200);
    (void)reply.write(body);
}

// Output for a thread that owns the connection for good (an upgrade tunnel).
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

// One request and the objects that serve it. Members go in reverse order: the transfer
// before the writers it writes through.
struct Connection::ServedRequest {
    ServedRequest(ClientOutput& output, unsigned version, bool head, bool keepAlive, std::function<bool()> bodyDone)
        : reply(output, version, head, keepAlive, std::move(bodyDone)) {}

    ClientReply reply;
    ProxyPlan plan;
    std::optional<ProxiedReply> proxied;
    std::unique_ptr<UpstreamTransfer> transfer;
};

Connection::Connection(asio::ip::tcp::socket socket, EventLoop& loop) : socket_(std::move(socket)), loop_(loop) {}

Connection::~Connection() = default;

void Connection::start() {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) clientAddress_ = remote.address().to_string();
    readHead();
}

void Connection::abort() {
    if (aborted_) return;
    auto self = shared_from_this();
    aborted_ = true;
    if (served_ && served_->transfer) served_->transfer->abandon();
    if (lingerTimer_) lingerTimer_->cancel();
    boost::system::error_code ignored;
    if (tunnelling_) {
        // The tunnel's thread still uses the descriptor; it closes with the connection.
        platform::shutdownSocket(static_cast<long long>(socket_.native_handle()));
    } else {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    loop_.release(this);
}

// Nothing runs for the connection any more when it ends normally, so ending is cutting;
// unless the client is still sending its request body (the upstream answered early), for
// closing a socket with unread bytes resets it, and the reset can destroy the reply before
// the client has read it. Then the connection stops sending and takes what the client still
// sends, for a while, before it closes.
void Connection::close() {
    if (aborted_ || tunnelling_ || writeFailed_ || !parser_ || parser_->is_done()) {
        abort();
        return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingerTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kLinger);
    lingerTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->abort();
    });
    discardUntilClosed();
}

void Connection::discardUntilClosed() {
    // What is read here is never looked at: the connections of a loop share one buffer.
    thread_local std::array<char, 16 * 1024> discarded;
    socket_.async_read_some(asio::buffer(discarded),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                if (self->aborted_) return;
                                if (ec) {
                                    self->abort();
                                } else {
                                    self->discardUntilClosed();
                                }
                            });
}

void Connection::readHead() {
    waitingForRequest_ = true;
    waitingSince_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // bodies stream through, or are held whole for chat
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                self->onHead(ec);
                            });
}

void Connection::refuse(std::string_view statusLine) {
    std::string reply = "HTTP/1.1 ";
    reply += statusLine;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += statusLine;
    (void)send(reply);
    whenSent([this] { close(); });
}

void Connection::onHead(const boost::system::error_code& ec) {
    waitingForRequest_ = false;
    if (aborted_) return;
    if (ec) {
        if (ec == http::error::header_limit) {
            refuse("431 Request Header Fields Too Large");
        } else if (!quietEnd(ec)) {
            refuse("400 Bad Request");
        } else {
            whenSent([this] { close(); });
        }
        return;
    }
    auto& message = parser_->get();
    // A body framed two ways, or by an encoding other than chunked, could be read by the
    // upstream differently than here: one request could smuggle in another.
    if (message.count(http::field::transfer_encoding) > 0 &&
        (!parser_->chunked() || message.count(http::field::content_length) > 0)) {
        refuse("400 Bad Request");
        return;
    }
    // HTTP/1.1 asks for exactly one Host field.
    if (message.version() >= 11 && message.count(http::field::host) != 1) {
        refuse("400 Bad Request");
        return;
    }
    // Chunked is the one coding taken here: the body of any other would go upstream decoded
    // differently than the client meant it.
    if (message.count(http::field::transfer_encoding) > 0) {
        const Codings codings = requestCodings(message);
        if (codings != Codings::OnlyChunked) {
            refuse(codings == Codings::Other ? "501 Not Implemented" : "400 Bad Request");
            return;
        }
    }
    served_ = std::make_unique<ServedRequest>(static_cast<ClientOutput&>(*this), message.version(),
                                           message.method() == http::verb::head, message.keep_alive(),
                                           [this] { return parser_->is_done(); });

    IncomingRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_uri(target);
    if (!url) {
        refuse("400 Bad Request");
        return;
    }
    request.path = url->path();
    if (request.path.empty()) request.path = "/";
    request.hasQuery = url->has_query();
    request.rawQuery = url->encoded_query();
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.clientAddress = clientAddress_;
    request.hasBody = !parser_->is_done();
    expectContinue_ = request.hasBody && message.version() >= 11 &&
                      boost::beast::iequals(message[http::field::expect], "100-continue");
    bodyBegin_ = bodyEnd_ = 0;
    bodyConsumed_ = 0;
    bodyError_.clear();

    if (auto clean = cleanPathRedirect(request.path)) {
        redirect(served_->reply, request.method, request.targetFor(*clean));
        endReply();
    } else if (request.path == "/health") {
        health(served_->reply, loop_.server());
        endReply();
    } else {
        proxy(request);
    }
}

void Connection::proxy(IncomingRequest& request) {
    served_->plan = planProxied(request, loop_.server().settings.snapshot());
    if (served_->plan.upgrade) {
        loop_.server().statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
        whenSent([this] { startTunnel(); });
    } else if (served_->plan.holdsBody()) {
        const std::int64_t length = bodyLength();
        if (length > 0) served_->plan.body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(length, 64 << 20)));
        readChatBody();
    } else {
        forward({});
    }
}

void Connection::readChatBody() {
    readBody([this] {
        std::string& body = served_->plan.body;
        body.append(bodyBuffer_, bodyBegin_, bodyEnd_ - bodyBegin_);
        bodyConsumed_ += static_cast<std::int64_t>(bodyEnd_ - bodyBegin_);
        bodyBegin_ = bodyEnd_ = 0;
        if (!bodyError_.empty()) {
            // A body cut short, or whose chunked framing broke off, is no request: nothing
            // of it goes upstream.
            refuse("400 Bad Request");
        } else if (parser_->is_done()) {
            runChatStage();
        } else {
            readChatBody();
        }
    });
}

void Connection::runChatStage() {
    // The chat stage may wait minutes for a summary: it runs on the server's work pool, and
    // the connection only watches its client meanwhile.
    auto self = shared_from_this();
    chatStage_ = true;
    const bool started = loop_.offload([self] {
        ProxyPlan& plan = self->served_->plan;
        const CompressionContext context = self->loop_.server().compression(*plan.settings);
        transformRequestAsync(plan.body, plan.outgoing.method, plan.path, plan.outgoing.clientHeaders, plan.upstream,
                              context, self->loop_.poolExecutor(), self->loop_.exiting(), [self](ChatOutcome outcome) {
                                  self->loop_.post([self, outcome = std::move(outcome)]() mutable {
                                      self->endChatStage(std::move(outcome));
                                  });
                              });
    });
    if (!started) {
        chatStage_ = false;
        forward({});
    }
}

void Connection::endChatStage(ChatOutcome chatOutcome) {
    chatStage_ = false;
    // The periodic check may not have come round since the client left.
    if (!aborted_ && peerGone(socket_)) {
        clientLeftEarly_ = true;
        abort();
    }
    forward(std::move(chatOutcome));
}

void Connection::forward(ChatOutcome chatOutcome) {
    if (aborted_) {
        if (clientLeftEarly_) {
            // Gone while its request was being prepared: nothing goes upstream, and the request
            // ends as any whose client left before the reply came.
            loop_.server().statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
            writeUpstreamError(served_->reply, served_->plan.upstreamName, "client gone before the reply came");
        }
        return;
    }
    ServedRequest& served = *served_;
    served.plan.attachBody();
    served.proxied.emplace(served.reply, served.plan, std::move(chatOutcome), loop_.server().statistics);
    loop_.server().statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
    served.transfer = loop_.transfer(served.plan.outgoing, served.proxied->writer(),
                                     static_cast<ClientSide&>(*this), served.plan.upstreamName);
    served.transfer->start([this](ForwardOutcome outcome) { onForwarded(outcome); });
}

void Connection::onForwarded(ForwardOutcome outcome) {
    served_->proxied->finish(outcome);
    if (outcome == ForwardOutcome::CloseConnection) {
        whenSent([this] { close(); });
        return;
    }
    endReply();
}

void Connection::endReply() {
    if (served_->reply.finish()) return;  // the write failure has cut the connection
    if (served_->reply.keepAlive() && parser_->is_done()) {
        readHead();
    } else {
        whenSent([this] { close(); });
    }
}

void Connection::checkClient() {
    if (aborted_ || !served_) return;
    const bool transferring = served_->transfer && served_->transfer->running();
    if (!transferring && !chatStage_) return;
    if (parser_->is_done() && peerGone(socket_)) {
        clientLeftEarly_ = chatStage_;
        abort();
    }
}

void Connection::closeIfIdleSince(std::chrono::steady_clock::time_point limit) {
    if (aborted_ || !waitingForRequest_ || waitingSince_ > limit) return;
    // A request under way (part of its head has come) or a reply still going out is no idle.
    if (parser_->got_some() || buffer_.size() > 0 || !writing_.empty() || !queued_.empty()) return;
    abort();
}

void Connection::startTunnel() {
    if (aborted_) return;
    tunnelling_ = true;
    boost::system::error_code ignored;
    socket_.native_non_blocking(false, ignored);
    auto self = shared_from_this();
    const bool started = loop_.spawn([self] {
        ServedRequest& served = *self->served_;
        BlockingOutput output(self->socket_);
        ClientReply reply(output, 11, false, false, nullptr);
        const auto leftover = self->buffer_.data();
        TunnelClient client{self->socket_.native_handle(),
                            {static_cast<const char*>(leftover.data()), leftover.size()},
                            self->loop_.stopping()};
        if (tunnel(served.plan.outgoing, served.plan.requestTarget, client, reply, served.plan.upstreamName) !=
            ForwardOutcome::CloseConnection) {
            (void)reply.finish();
        }
        self->loop_.post([self] {
            self->tunnelling_ = false;
            self->close();
        });
    });
    if (!started) {
        tunnelling_ = false;
        close();
    }
}

Error Connection::send(std::string& bytes) {
    if (writeFailed_ || aborted_) return Error("client connection closed");
    if (bytes.empty()) return {};
    if (queued_.empty()) {
        queued_.swap(bytes);
    } else {
        queued_ += bytes;
    }
    if (writing_.empty()) writeNext();
    return {};
}

void Connection::writeNext() {
    writing_.swap(queued_);
    asio::async_write(socket_, asio::buffer(writing_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          self->onWritten(ec);
                      });
}

void Connection::onWritten(const boost::system::error_code& ec) {
    writing_.clear();
    if (aborted_) return;
    if (ec) {
        writeFailed_ = true;
        abort();  // the client is gone: so is its transfer
        return;
    }
    if (!queued_.empty()) {
        writeNext();
    } else if (whenSent_) {
        std::exchange(whenSent_, nullptr)();
        return;
    }
    if (served_ && served_->transfer && !congested()) served_->transfer->resumeReceiving();
}

void Connection::whenSent(std::function<void()> next) {
    if (writing_.empty()) {
        next();
    } else {
        whenSent_ = std::move(next);
    }
}

bool Connection::congested() const { return queued_.size() >= kMaxBacklog; }

ClientSide::BodyPiece Connection::takeBody(char* buffer, std::size_t size) {
    if (bodyBegin_ < bodyEnd_) {
        const std::size_t n = std::min(size, bodyEnd_ - bodyBegin_);
        std::memcpy(buffer, bodyBuffer_.data() + bodyBegin_, n);
        bodyBegin_ += n;
        bodyConsumed_ += static_cast<std::int64_t>(n);
        return {n, BodyState::Data, {}};
    }
    if (!bodyError_.empty()) return {0, BodyState::Failed, bodyError_};
    if (parser_->is_done()) return {0, BodyState::End, {}};
    if (!bodyReading_) {
        readBody([this] {
            if (served_->transfer) served_->transfer->resumeSending();
        });
    }
    return {0, BodyState::Wait, {}};
}

std::int64_t Connection::bodyLength() const {
    const auto length = parser_->content_length();
    return length ? static_cast<std::int64_t>(*length) : -1;
}

// Reads the next piece of the request body into bodyBuffer_, then calls `then` (also when
// the body ends or fails).
void Connection::readBody(std::function<void()> then) {
    if (expectContinue_) {
        expectContinue_ = false;  // the client waits for this before it sends the body
        std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)send(go);
    }
    bodyBuffer_.resize(kBodyChunk);
    if (buffer_.capacity() < kBodyChunk) buffer_.reserve(kBodyChunk);  // else reads come 512 bytes at a time
    auto& body = parser_->get().body();
    body.data = bodyBuffer_.data();
    body.size = bodyBuffer_.size();
    bodyReading_ = true;
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), then = std::move(then)](boost::system::error_code ec,
                                                                              std::size_t) mutable {
                              self->bodyReading_ = false;
                              if (self->aborted_ || self->lingerTimer_) return;
                              if (ec == http::error::need_buffer) ec = {};
                              self->bodyBegin_ = 0;
                              self->bodyEnd_ = self->bodyBuffer_.size() - self->parser_->get().body().size;
                              if (ec) {
                                  self->bodyError_ = "reading the request body: " + ec.message();
                              } else if (self->bodyEnd_ == 0 && !self->parser_->is_done()) {
                                  self->readBody(std::move(then));
                                  return;
                              }
                              then();
                          });
}

}  // namespace zemtra
