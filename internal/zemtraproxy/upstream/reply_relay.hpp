#pragma once

#include <string>
#include <string_view>

#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// Passes one upstream reply on to the client's writer, whatever transport brought it: checks
// its head before anything of it leaves, drops interim heads, streams the body, and turns
// the end of the transfer into its outcome (the 502 error reply when no head came).
class ReplyRelay {
public:
    ReplyRelay(ReplyWriter& out, std::string upstreamName) : out_(out), upstreamName_(std::move(upstreamName)) {}

    // A status line: a new head begins.
    void beginHead(int status);
    // A field of the head, or of the trailers once the head has gone out; false when it is
    // refused (the transfer must end).
    bool field(std::string_view name, std::string_view value);
    // The end of a head: a final one goes to the client's writer (sent with the first body
    // bytes or by flushHead). False when the head is refused or the client failed.
    bool endHead();
    bool headSent() const { return headSent_; }
    // Body bytes, written and flushed to the client; false once the client failed.
    bool body(std::string_view bytes);
    // Sends a head that went out without body bytes yet, so a slow first event does not
    // hold it back. False once the client failed.
    bool flushHead();
    bool clientFailed() const { return clientFailed_; }

    // The transfer ended: without an error, or with the transport's reason. Writes what the
    // client still needs (trailers, the error reply) and the log line of a failure.
    ForwardOutcome finish(std::string_view error);

private:
    ReplyWriter& out_;
    std::string upstreamName_;
    int status_ = -1;  // no status line yet
    Headers head_;
    Headers trailers_;
    bool headSent_ = false;
    bool headFlushed_ = false;
    bool clientFailed_ = false;
    std::string refusal_;  // why the reply was refused
};

}  // namespace zemtra
