#pragma once

#include <string>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// The server-sent event put in front of a streamed reply to announce a fresh summary.
std::string noticeEvent(std::string_view notice);

// Puts the compression notice into a 200 reply's reasoning text: as a leading event for an
// event stream, or by rewriting a plain JSON reply held back until finish(). Any other
// status passes through untouched.
class NotifyWriter final : public ReplyWriter {
public:
    NotifyWriter(ReplyWriter& inner, std::string notice) : inner_(inner), notice_(std::move(notice)) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override;
    Error write(std::string_view bytes) override;
    Error flush() override;
    void writeTrailers(const Headers& trailers) override;

    // Sends a held-back reply, rewritten when it decodes; once, after forwarding returned.
    void finish();

private:
    ReplyWriter& inner_;
    std::string notice_;
    int status_ = 0;
    bool bufMode_ = false;
    std::string buf_;
    bool finished_ = false;
};

}  // namespace zemtra
