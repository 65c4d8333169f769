#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zemtraproxy/upstream/reply_relay.hpp"

namespace zemtra {

// Reads one HTTP/1.x reply off an upstream connection into a relay, as its bytes come:
// Beast's parser underneath, interim heads passed over, chunked framing removed.
class ReplyReader {
public:
    enum class State {
        More,    // the reply goes on: feed what comes next
        Done,    // the reply ended
        Failed,  // unusable bytes, or a refusal by the relay; error() tells
    };

    ReplyReader(ReplyRelay& relay, bool headRequest);
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // Parses what it can of `bytes`; sets `used` to the bytes taken (the rest must be fed
    // again, with more after it).
    State feed(std::string_view bytes, std::size_t& used);
    // The upstream closed the connection: Done when that ends the reply (one that runs until
    // the close), else Failed.
    State close();
    const std::string& error() const { return error_; }
    // Whether the connection may carry another request after this reply.
    bool keepAlive() const;

private:
    class Parser;
    void next();

    ReplyRelay& relay_;
    bool headRequest_;
    std::unique_ptr<Parser> parser_;
    bool started_ = false;  // a byte of the reply came
    std::string error_;
};

}  // namespace zemtra
