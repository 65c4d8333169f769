#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/mock_upstream.hpp"

namespace zemtra::test {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    Fields headers;  // sent as given; Host is added when absent, nothing else
    std::string body;
    bool chunked = false;  // chunked framing instead of Content-Length
};

struct HttpResponse {
    int status = 0;
    Fields headers;
    std::string body;
    std::string error;  // empty when a whole reply arrived

    bool ok() const { return error.empty(); }
    std::optional<std::string> header(std::string_view name) const { return findField(headers, name); }
};

// One client connection to 127.0.0.1:port. Replies can be read whole, or head first and
// then body bytes as they arrive. A failed call leaves its reason in error().
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    bool send(const HttpRequest& request);
    bool sendRaw(std::string_view bytes);
    // Ends the sending side; replies can still be read.
    bool shutdownSend();
    // Everything that arrives until the server closes or the timeout passes.
    std::string readRaw(Timeout timeout);

    // Starts reading the next reply on this connection.
    bool readHead(Timeout timeout);
    // Reads until the body received so far contains `needle`.
    bool readBodyUntil(std::string_view needle, Timeout timeout);
    bool readToEnd(Timeout timeout);
    bool complete() const;
    // The reply being read: status and headers once the head is in, the body so far.
    HttpResponse response() const;

    // Sends the request and reads the whole reply.
    HttpResponse exchange(const HttpRequest& request, Timeout timeout = 10s);

    // True when the server ends the connection within the timeout; bytes arriving
    // meanwhile are dropped.
    bool waitClosed(Timeout timeout);

private:
    struct Parser;
    enum class Read { Data, Closed, TimedOut, Failed };

    Read receive(std::chrono::steady_clock::time_point deadline);
    bool writeAll(std::string_view bytes);
    bool readWhile(const std::function<bool()>& more, Timeout timeout);
    bool feed();

    std::uint16_t port_;
    int fd_ = -1;
    std::string error_;
    std::string pending_;  // received, not yet parsed
    bool peerClosed_ = false;
    std::unique_ptr<Parser> parser_;
};

// A request on a connection of its own.
HttpResponse fetch(std::uint16_t port, const HttpRequest& request, Timeout timeout = 10s);
// Writes the bytes and returns whatever comes back until the server closes or the timeout.
std::string rawExchange(std::uint16_t port, std::string_view bytes, Timeout timeout = 5s);
// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t freePort();

}  // namespace zemtra::test
