#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemtra::load {

// Reads one HTTP/1.1 reply as its bytes arrive: the head, then the body decoded from chunked
// framing, Content-Length or the end of the connection. Nothing of the body is kept; each
// decoded piece goes to the caller at once, so a check can run on every event as it lands.
class ReplyReader {
public:
    enum class State { head, body, complete, failed };
    using BodySink = std::function<void(std::string_view)>;

    // Limits that keep a hostile or broken peer from growing the reader without end.
    static constexpr std::size_t maxHeadBytes = 64 * 1024;
    static constexpr std::size_t maxLineBytes = 4 * 1024;

    explicit ReplyReader(BodySink onBody) : onBody_(std::move(onBody)) {}

    // Takes bytes read from the connection. Returns how many belong to this reply: fewer than
    // given once it is complete (what follows is not this reply's), all of them otherwise.
    std::size_t feed(std::string_view bytes);
    // The peer closed: completes a body that runs to the close, fails any other reply.
    void finish();

    State state() const { return state_; }
    bool complete() const { return state_ == State::complete; }
    int status() const { return status_; }
    // The first value of a header, its name matched regardless of case; empty when absent.
    std::string_view header(std::string_view name) const;
    const std::string& error() const { return error_; }

private:
    enum class Framing { none, length, chunked, close };
    enum class Chunk { size, data, dataEnd, trailer };

    std::size_t feedHead(std::string_view bytes);
    std::size_t feedBody(std::string_view bytes);
    std::size_t feedChunked(std::string_view bytes);
    // Collects one CRLF-terminated line into line_; returns the bytes taken, sets lineDone.
    std::size_t takeLine(std::string_view bytes, bool& lineDone);
    bool parseHead(std::string_view head);
    bool chooseFraming();
    void fail(std::string message);

    BodySink onBody_;
    State state_ = State::head;
    std::string head_;
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;  // names in lower case
    Framing framing_ = Framing::none;
    std::uint64_t remaining_ = 0;  // of the body (length) or of the current chunk
    Chunk chunk_ = Chunk::size;
    std::string line_;
    std::string error_;
};

}  // namespace zemtra::load
