/*
 * Plays scripted HTTP replies on a loopback port and records the requests it gets. One thread
 * accepts, and each connection has a thread that parses a request, asks the handler for a Reply,
 * records the request and then plays the reply step by step. The handler, the recorded requests,
 * the count of closed peers and the connection list are guarded by mu_, and cv_ announces changes
 * to those waiting. All socket calls block, so stop() sets stopping_, shuts the sockets down to
 * wake their threads, and then joins them.
 */
#include "support/mock_upstream.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cstdio>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zemtra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A read error that means the peer closed or reset the connection.
bool peerEnded(const boost::system::error_code& ec) {
    // A close between two requests gives end_of_stream, one in the middle of a message gives
    // partial_message, and the plain reads in play() give eof.
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset;
}

}  // namespace

std::optional<std::string> findField(const Fields& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        // Header names match without regard to case, and the first match wins; fieldValues()
        // returns repeated ones in order.
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> fieldValues(const Fields& fields, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : fields) {
        if (beast::iequals(n, name)) values.push_back(v);
    }
    return values;
}

void Gate::open() {
    {
        std::lock_guard lock(mu_);
        open_ = true;
    }
    // Signalled after the lock is released, so a woken thread does not run straight into it. A
    // wait that starts later sees open_ set and returns at once.
    cv_.notify_all();
}

bool Gate::wait(const std::atomic<bool>& abandon) {
    std::unique_lock lock(mu_);
    // Polls `abandon`, which belongs to whoever waits and has no hold on this gate's signal.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return open_; })) {
        // The flag is looked at after each 20 ms without an opening, so giving up can lag that far
        // behind. If both are set, the open gate wins.
        if (abandon) return false;
    }
    return true;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    reply.body.emplace_back(std::move(body));
    return reply;
}

// Starts with no body; the caller chains chunk(), pause(), waitFor() and closeConnection() to
// script it.
Reply Reply::stream(int status, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.framing = Framing::Chunked;
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

Reply Reply::never() {
    Reply reply;
    reply.neverAnswer = true;
    return reply;
}

Reply Reply::rawBytes(std::string bytes) {
    Reply reply;
    reply.raw = std::move(bytes);
    return reply;
}

Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The body is an ordered list of steps, played in the order these calls are made. In a chunked
// reply each piece of text becomes a chunk of its own.
Reply& Reply::chunk(std::string bytes) {
    body.emplace_back(std::move(bytes));
    return *this;
}

Reply& Reply::pause(std::chrono::milliseconds duration) {
    body.emplace_back(Pause{duration});
    return *this;
}

Reply& Reply::waitFor(std::shared_ptr<Gate> gate) {
    body.emplace_back(std::move(gate));
    return *this;
}

Reply& Reply::closeConnection() {
    body.emplace_back(Close{});
    return *this;
}

// Port 0 lets the system choose. The acceptor is listening once constructed, so a client can
// connect before the accept thread has run.
MockUpstream::MockUpstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    handler_ = [](const ReceivedRequest&) { return Reply::text(200, "ok"); };
    // Started last, because the thread uses the handler and the members set before it.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

MockUpstream::~MockUpstream() { stop(); }

std::string MockUpstream::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void MockUpstream::setHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

void MockUpstream::setReply(Reply reply) {
    // Each request is given its own copy of the reply, so its steps play from the beginning every
    // time.
    setHandler([reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

std::vector<ReceivedRequest> MockUpstream::requests() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::size_t MockUpstream::requestCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
}

bool MockUpstream::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts all requests since the start, not since this call. A request is recorded before its
    // reply is played, so it may still be unanswered when this returns.
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void MockUpstream::stop() {
    stopping_ = true;
    cv_.notify_all();
    // Joined before the sockets are shut down, so that no connection can be added after that pass
    // and be left blocked. The joinable checks let the destructor call stop() again.
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        // Shutdown wakes a thread blocked in a read or write; the thread closes its socket.
        std::lock_guard lock(mu_);
        // A connection's thread closes its socket under the same lock, so the socket cannot close
        // between the check and the shutdown.
        for (auto& connection : connections_) {
            boost::system::error_code ignored;
            if (connection.socket.is_open()) connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // The acceptor has ended, so nothing adds to the list any more.
    for (auto& connection : connections_) {
        // Joined without holding mu_, since each thread takes that lock to close its socket and
        // would otherwise deadlock with this one.
        if (connection.thread.joinable()) connection.thread.join();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void MockUpstream::acceptLoop() {
    while (!stopping_) {
#ifdef _WIN32
        WSAPOLLFD ready{acceptor_.native_handle(), POLLIN, 0};
        if (::WSAPoll(&ready, 1, 20) <= 0) continue;
#else
        // Waits at most 20 ms at a time so that stopping_ is noticed; a blocking accept would keep
        // stop() waiting for a client.
        pollfd ready{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
#endif
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) continue;
        // Head and body pieces go out in separate writes; none may wait for an ACK.
        socket.set_option(tcp::no_delay(true), ec);
        std::lock_guard lock(mu_);
        // Checked again because stop() may have begun during the accept. The new socket is then
        // dropped without starting a thread.
        if (stopping_) return;
        auto& connection = connections_.emplace_back(Connection{std::move(socket), std::thread{}});
        // The thread keeps a reference to the list element, so it starts after the element is in
        // place, and elements must not move as the list grows.
        connection.thread = std::thread([this, &connection] { serve(connection); });
    }
}

void MockUpstream::serve(Connection& connection) {
    auto& socket = connection.socket;
    // Outlives the single request, because a read can take in the beginning of the next one. The
    // parser, in contrast, serves one message and is made anew.
    beast::flat_buffer buffer;
    while (!stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        // The head is read alone so that an expected 100 Continue can go out before the body.
        // Otherwise the client would hold back the body while this side waited for it.
        http::read_header(socket, buffer, parser, ec);
        if (ec) {
            // A peer that closes an idle connection after a finished reply is counted here too,
            // not just one that leaves halfway.
            if (peerEnded(ec)) notePeerClosed();
            break;
        }
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        }
        http::read(socket, buffer, parser, ec);
        if (ec) {
            if (peerEnded(ec)) notePeerClosed();
            break;
        }

        const auto& message = parser.get();
        ReceivedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        // The recorded body has its chunk framing removed, so this flag is what still tells how it
        // was sent.
        request.chunked = parser.chunked();

        Handler handler;
        {
            std::lock_guard lock(mu_);
            // Copied under the lock but called outside it, so a handler may block, or call
            // setHandler() or requests(), without a deadlock.
            handler = handler_;
        }
        const Reply reply = handler(request);
        // Recorded after the handler returns, so a handler that asks for the count does not find
        // its own request in it.
        record(std::move(request));
        if (!play(socket, reply) || !message.keep_alive()) break;
    }
    std::lock_guard lock(mu_);
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Returns true when the connection can take another request; with false, serve() closes it.
bool MockUpstream::play(tcp::socket& socket, const Reply& reply) {
    boost::system::error_code ec;
    if (reply.neverAnswer) {
        // Keep reading so a peer that gives up, or stop(), ends the connection.
        char sink[4096];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
        if (peerEnded(ec)) notePeerClosed();
        return false;
    }
    if (reply.raw) {
        asio::write(socket, asio::buffer(*reply.raw), ec);
        return false;
    }

    const bool chunked = reply.framing == Reply::Framing::Chunked;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!findField(reply.headers, "Content-Length")) {
        // Adds up all text steps, including those behind a pause, gate or close. With "abc", a
        // close and "de" the head promises 5 bytes and 3 are sent, so the client sees a body cut
        // short.
        std::size_t length = 0;
        for (const auto& step : reply.body) {
            if (const auto* bytes = std::get_if<std::string>(&step)) length += bytes->size();
        }
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    asio::write(socket, asio::buffer(head), ec);
    if (ec) {
        notePeerClosed();
        return false;
    }

    for (const auto& step : reply.body) {
        if (const auto* bytes = std::get_if<std::string>(&step)) {
            if (bytes->empty()) continue;  // an empty chunk would end a chunked body
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", bytes->size());
                // Text such as "hello" goes out as 5, a line break, the text and another line
                // break, in a single write.
                asio::write(socket, asio::buffer(std::string(size) + *bytes + "\r\n"), ec);
            } else {
                asio::write(socket, asio::buffer(*bytes), ec);
            }
            if (ec) {
                notePeerClosed();
                return false;
            }
        } else if (const auto* pause = std::get_if<Reply::Pause>(&step)) {
            if (!sleepUnlessStopping(pause->duration)) return false;
        } else if (const auto* gate = std::get_if<std::shared_ptr<Gate>>(&step)) {
            if (!(*gate)->wait(stopping_)) return false;
        } else {
            // Leaves before the final zero chunk is written, so a chunked reply ends visibly
            // incomplete.
            return false;  // Close
        }
    }
    if (chunked) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    if (ec) notePeerClosed();
    return !ec;
}

bool MockUpstream::sleepUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    // New requests and closed peers signal cv_ as well; the predicate sends the thread back to
    // waiting for the remaining time. True means the full pause has passed.
    return !cv_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

std::size_t MockUpstream::peerClosedCount() const {
    std::lock_guard lock(mu_);
    return peerClosed_;
}

bool MockUpstream::waitForPeerClosed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return peerClosed_ >= n; });
}

void MockUpstream::notePeerClosed() {
    {
        std::lock_guard lock(mu_);
        // The shutdown in stop() looks like a peer's close to the reading threads and must not be
        // counted as one.
        if (stopping_) return;  // stop() ended it
        ++peerClosed_;
    }
    cv_.notify_all();
}

void MockUpstream::record(ReceivedRequest request) {
    {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(request));
    }
    cv_.notify_all();
}

}  // namespace zemtra::test
