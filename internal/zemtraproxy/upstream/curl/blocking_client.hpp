#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given; the client adds none of its own beyond Host and the body's length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when the method is not GET or HEAD
    // Reply body bytes kept; the rest is not read.
    std::size_t bodyCap = std::numeric_limits<std::size_t>::max();
};

struct HttpReply {
    long status = 0;
    std::string statusText;  // the code and reason phrase of the last status line
    std::string body;
    // Where a redirect not followed points; empty for every other reply.
    std::string location;
    // Why the body ended early once the head had come (the connection broke, the time-out);
    // empty when it ended normally or at the cap.
    std::string bodyError;
    std::chrono::steady_clock::time_point headArrived{};
};

// The one blocking HTTP client of the core (summaries, upstream probes), with the outgoing
// defaults of every upstream request. Each call ends by its reply, the client's overall
// time-out, or its stop token, whichever comes first; a stop wakes the call at once. Safe to
// use from several threads at once; idle connections are kept for the next call.
class BlockingClient {
public:
    struct Options {
        std::chrono::milliseconds timeout{0};  // 0: none
        bool followRedirects = true;           // to http and https only
    };

    explicit BlockingClient(Options options);
    ~BlockingClient();
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // An error when no reply head came: the URL, the connection, the time-out, the stop. A
    // stopped call's error has the condition std::errc::operation_canceled.
    Error send(const HttpRequest& request, HttpReply& reply, std::stop_token stop = {});

private:
    class Session;
    std::unique_ptr<Session> take();
    void giveBack(std::unique_ptr<Session> session);

    Options options_;
    struct Idle;
    std::unique_ptr<Idle> idle_;
};

}  // namespace zemtra
