#pragma once

#include <functional>
#include <string>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// Where a client connection's outgoing bytes go.
class ClientOutput {
public:
    virtual ~ClientOutput() = default;
    // Takes the bytes (leaving `bytes` empty or unspecified); an error once the connection failed.
    virtual Error send(std::string& bytes) = 0;
};

// The innermost reply writer: frames the reply for the client's connection (the upstream's
// Content-Length, else chunked, else until close) and hands whatever flush() is given to the connection's output.
class ClientReply final : public ReplyWriter {
public:
    // bodyDone tells, when the head goes out, whether the request body was read whole;
    // a connection with unread body bytes cannot carry another request.
    ClientReply(ClientOutput& output, unsigned httpVersion, bool headRequest, bool keepAlive,
                std::function<bool()> bodyDone);

    Headers& header() override { return header_; }
    void writeHeader(int status) override;
    Error write(std::string_view bytes) override;
    Error flush() override;
    void writeTrailers(const Headers& trailers) override;

    // Sends the end of the reply (the last chunk and its trailers) and anything still held.
    Error finish();
    bool headerWritten() const noexcept { return headerWritten_; }
    // Whether the connection may carry another request after this reply.
    bool keepAlive() const noexcept { return keepAlive_ && !failed_; }

private:
    enum class Framing { NoBody, Length, Chunked, UntilClose };

    ClientOutput& output_;
    unsigned version_;
    bool headRequest_;
    bool keepAlive_;
    std::function<bool()> bodyDone_;

    Headers header_;
    Headers trailers_;
    bool headerWritten_ = false;
    bool failed_ = false;
    Framing framing_ = Framing::NoBody;
    std::string pending_;  // bytes not yet sent
};

}  // namespace zemtra
