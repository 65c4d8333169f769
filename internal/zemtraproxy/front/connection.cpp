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

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/front/event_loop.hpp"
#include "zemtraproxy/front/exchange.hpp"
#include "zemtraproxy/front/local_routes.hpp"
#include "zemtraproxy/front/proxy_plan.hpp"
#include "zemtraproxy/front/tunnel_session.hpp"

namespace zemtra {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// All header lines of one request together.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Request body bytes read from the client at a time: a small piece first, doubling up to the
// most while reads fill it, so a client that claims a large body and sends little holds little.
constexpr std::size_t kBodyChunkFirst = 4 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// Reply bytes the client may leave untaken before the upstream transfer pauses.
constexpr std::size_t kMaxBacklog = 256 * 1024;
// How long a closing connection keeps taking the rest of a request body.
constexpr std::chrono::seconds kLinger{5};

// A deadline as the log shows it.
std::string spelled(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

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
    // Asio leaves its sockets blocking there (its reads are overlapped), so a peek would wait
    // for the client's next byte: it is made only once the socket has something to read.
    const SOCKET handle = socket.native_handle();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval now{0, 0};
    if (::select(0, &readable, nullptr, nullptr, &now) != 1) return false;
    const int n = ::recv(handle, &byte, 1, MSG_PEEK);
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

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, EventLoop& loop)
    : socket_(std::move(socket)), loop_(loop), bodyReadSize_(kBodyChunkFirst) {}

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
    if (exchange_) exchange_->abandon();
    if (lingerTimer_) lingerTimer_->cancel();
    if (tunnel_) {
        tunnel_->cut();  // the tunnel's thread owns the socket, and closes it
    } else {
        boost::system::error_code ignored;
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
    if (aborted_ || tunnel_ || writeFailed_ || !parser_ || parser_->is_done()) {
        abort();
        return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingerTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kLinger);
    lingerTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->abort();
    });
    if (!headReading_) discardUntilClosed();  // else the head's read takes what comes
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
    headSince_.reset();
    if (buffer_.size() > 0) headSince_ = waitingSince_;  // sent right behind the last request
    headReading_ = true;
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
    headReading_ = false;
    if (aborted_) return;
    if (headExpired_) {
        // Answered 408 already: what comes now is only taken until the connection closes.
        if (ec) {
            abort();
        } else {
            discardUntilClosed();
        }
        return;
    }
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
    exchange_.reset();  // the last request's, which wrote through the last reply
    reply_.emplace(static_cast<ClientOutput&>(*this), message.version(), message.method() == http::verb::head,
                   message.keep_alive(), [this] { return parser_->is_done(); });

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

    if (answerLocally(request, *reply_, loop_.server())) {
        endReply();
        return;
    }
    exchange_ = std::make_unique<Exchange>(*this, *reply_);
    exchange_->start(request);
}

void Connection::readWholeBody(std::string& into, std::function<void(bool complete)> then) {
    readBody([this, &into, then = std::move(then)]() mutable {
        into.append(bodyBuffer_, bodyBegin_, bodyEnd_ - bodyBegin_);
        bodyConsumed_ += static_cast<std::int64_t>(bodyEnd_ - bodyBegin_);
        bodyBegin_ = bodyEnd_ = 0;
        if (!bodyError_.empty()) {
            then(false);
        } else if (parser_->is_done()) {
            then(true);
        } else {
            readWholeBody(into, std::move(then));
        }
    });
}

bool Connection::peerGone() { return zemtra::peerGone(socket_); }

void Connection::endReply(bool closeAfter) {
    if (closeAfter) {
        whenSent([this] { close(); });
        return;
    }
    if (reply_->finish()) return;  // the write failure has cut the connection
    if (reply_->keepAlive() && parser_->is_done()) {
        readHead();
    } else {
        whenSent([this] { close(); });
    }
}

void Connection::checkClient() {
    if (aborted_ || !exchange_ || !exchange_->busy()) return;
    if (parser_->is_done() && peerGone()) {
        exchange_->clientLeft();
        abort();
    }
}

void Connection::checkDeadlines(std::chrono::steady_clock::time_point now) {
    if (aborted_ || tunnel_) return;
    const ClientLimits& limits = loop_.limits();
    if (!writing_.empty() && now - sendProgressAt_ >= limits.sendProgress) {
        logLine("client " + clientAddress_ + ": took no reply byte for " + spelled(limits.sendProgress) +
                ": reply released");
        abort();  // its upstream transfer stops with it, as when a client hangs up
        return;
    }
    if (bodyReading_ && !lingerTimer_ && now - bodyWaitSince_ >= limits.bodyProgress) {
        logLine("client " + clientAddress_ + ": no request body byte for " + spelled(limits.bodyProgress) +
                ": closed");
        abort();
        return;
    }
    if (!waitingForRequest_) return;
    // The head's first byte is seen here, up to one sweep late: its deadline counts from then.
    if (!headSince_ && (parser_->got_some() || buffer_.size() > 0)) headSince_ = now;
    if (headSince_) {
        if (now - *headSince_ >= limits.requestHead) expireHead();
        return;
    }
    // Idle: nothing of the next request has come, and nothing of the last reply is left to send.
    if (now - waitingSince_ >= limits.idle && writing_.empty() && queued_.empty()) abort();
}

// The client gets its answer, and the connection closes once it has gone out. The head's read
// stays in flight meanwhile, taking what the client still sends, so closing resets nothing
// before the client has read the answer.
void Connection::expireHead() {
    waitingForRequest_ = false;
    headExpired_ = true;
    logLine("client " + clientAddress_ + ": request head unfinished after " + spelled(loop_.limits().requestHead) +
            ": answered 408");
    refuse("408 Request Timeout");
}

void Connection::upgrade(const OutgoingRequest& request, const std::string& requestTarget,
                         const std::string& upstreamName) {
    whenSent([this, request, requestTarget, upstreamName]() mutable {
        if (aborted_) return;
        TunnelSlots& slots = loop_.tunnels();
        if (!slots.take()) {
            logLine("upgrade refused with 503: " + std::to_string(slots.limit()) + " tunnels open, the most at once");
            refuse("503 Service Unavailable");
            return;
        }
        const auto leftover = buffer_.data();
        tunnel_ = std::make_shared<TunnelSession>(
            std::move(socket_), std::string(static_cast<const char*>(leftover.data()), leftover.size()),
            std::move(request), std::move(requestTarget), std::move(upstreamName));
        const bool started = loop_.spawn([self = shared_from_this(), tunnel = tunnel_] {
            tunnel->run(self->loop_.stopping());
            self->loop_.tunnels().give();
            self->loop_.post([self] { self->tunnelEnded(); });
        });
        if (!started) {
            slots.give();
            tunnelEnded();
        }
    });
}

void Connection::tunnelEnded() {
    tunnel_->cut();
    abort();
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
    writeOffset_ = 0;
    sendProgressAt_ = std::chrono::steady_clock::now();
    writeSome();
}

// A piece at a time, so that a client taking the reply slowly counts as taking it.
void Connection::writeSome() {
    socket_.async_write_some(asio::buffer(writing_.data() + writeOffset_, writing_.size() - writeOffset_),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t written) {
                                 self->onWritten(ec, written);
                             });
}

void Connection::onWritten(const boost::system::error_code& ec, std::size_t written) {
    if (!ec && !aborted_) {
        writeOffset_ += written;
        if (written > 0) sendProgressAt_ = std::chrono::steady_clock::now();
        if (writeOffset_ < writing_.size()) {
            writeSome();
            return;
        }
    }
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
    if (exchange_ && !congested()) exchange_->resumeReceiving();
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
        readBody([this] { exchange_->resumeSending(); });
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
    bodyBuffer_.resize(bodyReadSize_);
    if (buffer_.capacity() < bodyReadSize_) buffer_.reserve(bodyReadSize_);  // else reads come 512 bytes at a time
    auto& body = parser_->get().body();
    body.data = bodyBuffer_.data();
    body.size = bodyBuffer_.size();
    bodyReading_ = true;
    bodyWaitSince_ = std::chrono::steady_clock::now();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), then = std::move(then)](boost::system::error_code ec,
                                                                              std::size_t) mutable {
                              self->bodyReading_ = false;
                              if (self->aborted_ || self->lingerTimer_) return;
                              if (ec == http::error::need_buffer) ec = {};
                              self->bodyBegin_ = 0;
                              self->bodyEnd_ = self->bodyBuffer_.size() - self->parser_->get().body().size;
                              if (self->bodyEnd_ == self->bodyBuffer_.size() && self->bodyReadSize_ < kBodyChunk) {
                                  self->bodyReadSize_ *= 2;
                              }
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
