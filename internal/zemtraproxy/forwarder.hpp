#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "zemtraproxy/error.hpp"
#include "zemtraproxy/headers.hpp"
#include "zemtraproxy/reply_writer.hpp"
#include "zemtraproxy/upstream_pool.hpp"

namespace zemtra {

// A request body read from the client while it is forwarded.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to `size` bytes into `buffer`; 0 at the end of the body.
    virtual std::size_t read(char* buffer, std::size_t size, Error& error) = 0;
    // The declared length, or -1 when the client sends it chunked.
    virtual std::int64_t length() const = 0;
    // Bytes handed out so far.
    virtual std::int64_t consumed() const = 0;
};

struct OutgoingRequest {
    std::string method;
    std::string url;            // scheme://host[:port]/encoded-path[?query]
    std::string host;           // the Host header: the upstream's host as written in its URL
    bool loopback = false;      // no outgoing proxy for loopback upstreams
    Headers clientHeaders;      // as the client sent them, routing header removed
    std::string clientAddress;  // for X-Forwarded-For
    const std::string* body = nullptr;  // a body held whole (chat requests)
    BodySource* stream = nullptr;       // or one streamed from the client; neither: no body
};

// The header fields sent upstream: the client's, without hop-by-hop fields, with
// X-Forwarded-For appended.
Headers upstreamRequestHeaders(const Headers& client, std::string_view clientAddress);
// The upstream's reply fields without hop-by-hop fields.
Headers clientReplyHeaders(const Headers& upstream);

enum class ForwardOutcome {
    // The reply reached the client whole.
    Complete,
    // No reply head came; the 502 error reply was written instead.
    ErrorReply,
    // The reply broke off, the client went away, or an upgrade took the connection over:
    // the client's connection carries nothing more.
    CloseConnection,
};

// The upstream session a client connection keeps across its requests, so consecutive
// requests to one upstream reuse one upstream connection.
class SessionLease {
public:
    explicit SessionLease(UpstreamPool& pool) : pool_(pool) {}
    ~SessionLease();
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;

    UpstreamSession& acquire(const std::string& origin);
    // Interrupts a transfer in progress, from any thread.
    void wakeup();

private:
    UpstreamPool& pool_;
    std::mutex mu_;  // guards session_ against wakeup() from another thread
    std::string origin_;
    std::unique_ptr<UpstreamSession> session_;
};

struct ForwardContext {
    SessionLease& lease;
    std::string origin;                  // pool key of the upstream
    const std::atomic<bool>& cancelled;  // set when the server stops
    curl_socket_t clientSocket;          // watched for the client going away
    std::string_view clientLeftover;     // bytes read past the request head (for an upgrade)
};

// Sends the request upstream and streams the reply through `out`, flushing every write.
ForwardOutcome forward(const OutgoingRequest& request, ReplyWriter& out, const std::string& upstreamName,
                       ForwardContext& context);

// Writes the 502 reply for an upstream that gave no reply head, and its log line.
void writeUpstreamError(ReplyWriter& out, const std::string& upstreamName, const std::string& errorText);

}  // namespace zemtra
