/*
 * Speaks HTTP/1.1 to a loopback port over one blocking socket, with requests written out by hand
 * and replies parsed by Beast. Received bytes go from receive() into pending_, from there through
 * feed() into the current parser, and readWhile() repeats those two steps until its condition is
 * met, the connection ends or the deadline passes. Bytes beyond the end of one reply stay in
 * pending_ for the next. Failures are returned as false or an empty result, with the reason kept
 * in error_, and nothing here throws on a socket error.
 */
#include "support/http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#ifdef _WIN32
#include "zemtraproxy/base/windows_text.hpp"
#endif

namespace zemtra::test {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct HttpConnection::Parser {
    Parser() {
        // Without eager parsing the parser stops after the head, and body bytes would not show up
        // as they arrive, which readBodyUntil() depends on.
        reply.eager(true);
        // Lifts Beast's default body limit, which would turn a large reply into a parse error.
        reply.body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    http::response_parser<http::string_body> reply;
};

namespace {

// Port and address are stored in network byte order. Port 0 is allowed and is what freePort()
// passes to have the system choose.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using Length = int;
constexpr int kNoSignal = 0;
constexpr int kShutSend = SD_SEND;
// The handle kept in an int, as the connection keeps a descriptor: Winsock's handles are kernel
// handles, small numbers far below its range.
int openSocket() {
    // A function-local static, so Winsock is started once per process, on the first socket, even
    // when several threads get here together.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return -1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
SOCKET native(int fd) { return static_cast<SOCKET>(fd); }
void closeSocket(int fd) { ::closesocket(native(fd)); }
void limitSend(int fd) {
    const DWORD limitMs = 30000;
    ::setsockopt(native(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
}
int waitReadable(int fd, int ms) {
    WSAPOLLFD ready{native(fd), POLLIN, 0};
    return ::WSAPoll(&ready, 1, ms);
}
// Keeps the shared retry loops compiling on Windows, where they never retry.
bool interrupted() { return false; }
std::string systemError(const char* what) {
    return std::string(what) + ": " + platform::systemMessage(static_cast<unsigned long>(::WSAGetLastError()));
}
#else
using Length = socklen_t;
// Makes a send to a closed peer return an error instead of raising SIGPIPE, which would end the
// whole test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutSend = SHUT_WR;
int openSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
int native(int fd) { return fd; }
void closeSocket(int fd) { ::close(native(fd)); }
void limitSend(int fd) {
    timeval limit{30, 0};
    ::setsockopt(native(fd), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
int waitReadable(int fd, int ms) {
    pollfd ready{native(fd), POLLIN, 0};
    return ::poll(&ready, 1, ms);
}
bool interrupted() { return errno == EINTR; }
// Reads errno, so it has to run right after the failed call, before another call can overwrite it.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
#endif

}  // namespace

// A failure leaves fd_ at -1 and the reason in error_. Later sends and reads check fd_ first and
// fail with that same reason, so a caller may skip connected().
HttpConnection::HttpConnection(std::uint16_t port) : port_(port) {
    fd_ = openSocket();
    if (fd_ < 0) {
        error_ = systemError("socket");
        return;
    }
    // A server that stops reading must fail the test, not hang it.
    limitSend(fd_);
    const sockaddr_in address = loopback(port);
    if (::connect(native(fd_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The message is taken before the socket is closed, because closing may change the error
        // code.
        error_ = systemError("connect");
        closeSocket(fd_);
        fd_ = -1;
    }
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) closeSocket(fd_);
}

bool HttpConnection::send(const HttpRequest& request) {
    std::string bytes = request.method + " " + request.target + " HTTP/1.1\r\n";
    if (!findField(request.headers, "Host")) bytes += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [name, value] : request.headers) bytes += name + ": " + value + "\r\n";
    if (request.chunked) {
        bytes += "Transfer-Encoding: chunked\r\n\r\n";
        constexpr std::size_t kPiece = 64 * 1024;
        // Cuts the body into chunks of at most 64 KiB, each with its size in hex. A body of 150000
        // bytes goes out as 10000, 10000 and 49f0, that is 65536, 65536 and 18928 bytes. An empty
        // body skips the loop and sends just the closing zero chunk.
        for (std::size_t at = 0; at < request.body.size(); at += kPiece) {
            const std::string_view piece = std::string_view(request.body).substr(at, kPiece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            bytes += size;
            bytes += piece;
            bytes += "\r\n";
        }
        bytes += "0\r\n\r\n";
    } else {
        // POST, PUT and PATCH announce a length of 0 even without a body, while a GET without one
        // announces nothing. A Content-Length given by the caller goes out unchanged, whether or
        // not it matches the body.
        const bool mayHaveBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
        if ((mayHaveBody || !request.body.empty()) && !findField(request.headers, "Content-Length")) {
            bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        }
        bytes += "\r\n";
        bytes += request.body;
    }
    return writeAll(bytes);
}

bool HttpConnection::sendRaw(std::string_view bytes) { return writeAll(bytes); }

bool HttpConnection::shutdownSend() {
    if (fd_ < 0 || ::shutdown(native(fd_), kShutSend) != 0) {
        error_ = "shutdown failed";
        return false;
    }
    return true;
}

std::string HttpConnection::readRaw(Timeout timeout) {
    // One deadline covers all the reads, so a server that trickles bytes cannot extend it. The
    // parser is bypassed, and what arrived is returned on timeout or error too.
    const auto deadline = Clock::now() + timeout;
    while (!peerClosed_ && receive(deadline) == Read::Data) {
    }
    return std::exchange(pending_, {});
}

bool HttpConnection::readHead(Timeout timeout) {
    // Drops the previous reply but leaves pending_ alone, since it may already hold the start of
    // this one.
    parser_ = std::make_unique<Parser>();
    error_.clear();
    return readWhile([&] { return !parser_->reply.is_header_done(); }, timeout);
}

bool HttpConnection::readBodyUntil(std::string_view needle, Timeout timeout) {
    if (!parser_ && !readHead(timeout)) return false;
    // Waiting also stops when the reply ends, so the body is searched once more to tell a match
    // from an ending without one. The search covers the whole body, so text that came with an
    // earlier read matches at once.
    return readWhile(
        [&] {
            return parser_->reply.get().body().find(needle) == std::string::npos && !parser_->reply.is_done();
        },
        timeout) &&
           parser_->reply.get().body().find(needle) != std::string::npos;
}

bool HttpConnection::readToEnd(Timeout timeout) {
    // Continues a reply begun by readHead(). Once that reply is done, another call returns true
    // for the same one; readHead() moves on to the next.
    if (!parser_ && !readHead(timeout)) return false;
    return readWhile([&] { return !parser_->reply.is_done(); }, timeout);
}

bool HttpConnection::complete() const { return parser_ && parser_->reply.is_done(); }

HttpResponse HttpConnection::response() const {
    HttpResponse response;
    if (!parser_) {
        response.error = error_.empty() ? "no reply read" : error_;
        return response;
    }
    const auto& message = parser_->reply.get();
    if (parser_->reply.is_header_done()) {
        response.status = message.result_int();
        for (const auto& field : message) {
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
    }
    response.body = message.body();
    // A reply cut short still carries the status, headers and body that arrived, with error
    // telling that it is not whole.
    if (!complete()) response.error = error_.empty() ? "reply incomplete" : error_;
    return response;
}

HttpResponse HttpConnection::exchange(const HttpRequest& request, Timeout timeout) {
    // Without this, readToEnd() would find the previous reply finished and return it again.
    parser_.reset();
    if (!send(request)) return HttpResponse{.error = error_};
    readToEnd(timeout);
    return response();
}

bool HttpConnection::waitClosed(Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Dropped on each round, so a server that keeps sending does not fill memory while its
        // close is awaited.
        pending_.clear();
        if (peerClosed_) return true;
        switch (receive(deadline)) {
            case Read::Data:
                continue;
            case Read::TimedOut:
                return false;
            case Read::Closed:
            // A reset shows up as Failed and counts as an ending, just like an orderly close.
            case Read::Failed:
                return true;
        }
    }
}

HttpConnection::Read HttpConnection::receive(Clock::time_point deadline) {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "not connected";
        return Read::Failed;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so 0.4 ms left counts as timed out. The wait below therefore gets
        // at least 1 ms, and never a negative value, which would make poll wait without limit.
        if (left.count() <= 0) {
            error_ = "timed out";
            return Read::TimedOut;
        }
        const int n = waitReadable(fd_, static_cast<int>(left.count()));
        if (n < 0 && interrupted()) continue;
        if (n < 0) {
            error_ = systemError("poll");
            return Read::Failed;
        }
        if (n == 0) continue;  // the deadline check above ends the wait
        char buffer[64 * 1024];
        const auto got = ::recv(native(fd_), buffer, sizeof buffer, 0);
        if (got > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
            return Read::Data;
        }
        if (got == 0) {
            peerClosed_ = true;
            return Read::Closed;
        }
        if (interrupted()) continue;
        error_ = systemError("recv");
        // Marks the connection as ended so that readWhile() makes one more pass and reports the
        // loss together with this cause. A failed poll does not set it.
        peerClosed_ = true;
        return Read::Failed;
    }
}

bool HttpConnection::writeAll(std::string_view bytes) {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "not connected";
        return false;
    }
    while (!bytes.empty()) {
        const auto sent = ::send(native(fd_), bytes.data(), static_cast<Length>(bytes.size()), kNoSignal);
        if (sent < 0) {
            if (interrupted()) continue;
            error_ = systemError("send");
            return false;
        }
        // The socket may accept just part of the data; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HttpConnection::readWhile(const std::function<bool()>& more, Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Parsing comes before waiting, because pending_ may already hold all that is needed, and
        // the socket might then stay silent until the deadline.
        if (!feed()) return false;
        if (!more()) return true;
        if (peerClosed_) {
            // A close completes a body that runs to it, but never a reply not begun.
            boost::system::error_code ec;
            if (parser_->reply.got_some()) parser_->reply.put_eof(ec);
            // Asked again because the end of input finishes a body sent without a length, while
            // one with a Content-Length not yet reached stays incomplete.
            if (!more()) return true;
            error_ = "connection closed before the reply was complete" + (error_.empty() ? "" : " (" + error_ + ")");
            return false;
        }
        const Read read = receive(deadline);
        if (read == Read::TimedOut || (read == Read::Failed && !peerClosed_)) return false;
    }
}

bool HttpConnection::feed() {
    auto& reply = parser_->reply;
    // Stopping at the end of the reply keeps the bytes of a following one out of this parser.
    while (!pending_.empty() && !reply.is_done()) {
        boost::system::error_code ec;
        const std::size_t used = reply.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // The head is not complete yet. The unused bytes stay in pending_ and are offered again
        // with the next ones.
        if (ec == http::error::need_more) break;
        if (ec) {
            error_ = "bad reply: " + ec.message();
            return false;
        }
        if (used == 0) break;
    }
    return true;
}

HttpResponse fetch(std::uint16_t port, const HttpRequest& request, Timeout timeout) {
    HttpConnection connection(port);
    if (!connection.connected()) return HttpResponse{.error = connection.error()};
    return connection.exchange(request, timeout);
}

std::string rawExchange(std::uint16_t port, std::string_view bytes, Timeout timeout) {
    HttpConnection connection(port);
    // Fails on a connection that was never made as well, so the caller gets an empty string in
    // both cases.
    if (!connection.sendRaw(bytes)) return {};
    return connection.readRaw(timeout);
}

std::uint16_t freePort() {
    const int fd = openSocket();
    sockaddr_in address = loopback(0);
    Length length = sizeof address;
    std::uint16_t port = 0;
    // Binding to port 0 makes the system pick a port, and getsockname reads which one. The socket
    // is closed before returning so the caller can bind it; 0 means that a step failed.
    if (fd >= 0 && ::bind(native(fd), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(native(fd), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) closeSocket(fd);
    return port;
}

}  // namespace zemtra::test
