#pragma once

#include <functional>
#include <string>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// Holds back a 400 reply, which the request's owner may answer by sending the request again
// another way instead of letting it reach the client; any other reply passes as it comes. A held
// reply is small (a server's error), so past a bound it is let through as well.
class RefusalCatcher final : public ReplyWriter {
public:
    explicit RefusalCatcher(ReplyWriter& inner) : inner_(inner) {}

    Headers& header() override { return passing_ ? inner_.header() : headers_; }
    void writeHeader(int status) override;
    Error write(std::string_view bytes) override;
    Error flush() override;
    void writeTrailers(const Headers& trailers) override;

    // After the transfer: whether a reply is held, and its body.
    bool holding() const { return holding_; }
    const std::string& heldBody() const { return held_; }
    // Sends the held reply on.
    void release();

private:
    void pass(int status);

    ReplyWriter& inner_;
    Headers headers_;
    bool headWritten_ = false;
    bool passing_ = false;
    bool holding_ = false;
    std::string held_;
    Headers trailers_;
    bool ended_ = false;
};

}  // namespace zemtra
