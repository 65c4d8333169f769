#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// What a transfer needs of the client's connection while it runs. Its calls come on the
// loop's thread, from inside the transfer's own steps: none may end the transfer.
class ClientSide {
public:
    virtual ~ClientSide() = default;

    // The client has not taken enough of the reply yet; the transfer pauses its receiving
    // until resumeReceiving().
    virtual bool congested() const = 0;

    enum class BodyState { Data, End, Wait, Failed };
    struct BodyPiece {
        std::size_t size = 0;
        BodyState state = BodyState::End;
        std::string error;  // why, when Failed
    };
    // Request body bytes already received, up to `size`. Wait: none yet, and the transfer
    // pauses its sending until resumeSending(). Failed: the body could not be read.
    virtual BodyPiece takeBody(char* buffer, std::size_t size) = 0;
    // The declared length, or -1 when the client sends it chunked.
    virtual std::int64_t bodyLength() const = 0;
    // Bytes handed out so far.
    virtual std::int64_t bodyConsumed() const = 0;
};

struct OutgoingRequest {
    std::string method;
    std::string url;            // scheme://host[:port]/encoded-path[?query]
    std::string target;         // the encoded path and query of the url
    std::string host;           // the Host header: the upstream's host as written in its URL
    bool loopback = false;      // no outgoing proxy for loopback upstreams
    Headers clientHeaders;      // as the client sent them, routing header removed
    std::string clientAddress;  // for X-Forwarded-For
    const std::string* body = nullptr;  // a body held whole (chat requests)
    bool streamedBody = false;          // or one streamed from the client; neither: no body
};

enum class ForwardOutcome {
    // The reply reached the client whole.
    Complete,
    // No reply head came; the 502 error reply was written instead.
    ErrorReply,
    // The reply broke off, the client went away, or an upgrade took the connection over:
    // the client's connection carries nothing more.
    CloseConnection,
};

// One request sent upstream and its reply streamed through a writer, on an event loop's
// thread. The owner keeps it, the writer and the client side alive until `done` is called
// or abandon().
class UpstreamTransfer {
public:
    using Done = std::function<void(ForwardOutcome)>;

    virtual ~UpstreamTransfer() = default;
    virtual void start(Done done) = 0;
    virtual bool running() const = 0;
    // Stops a running transfer: the client is gone or the proxy stops. `done` is not called.
    virtual void abandon() = 0;
    // Flow control from the client side, after congested() or a body Wait.
    virtual void resumeReceiving() = 0;
    virtual void resumeSending() = 0;
};

}  // namespace zemtra
