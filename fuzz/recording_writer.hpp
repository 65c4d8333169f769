#pragma once

#include <string>
#include <string_view>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra::fuzz {

// The client end of a reply: keeps what reached it, in order.
class RecordingWriter final : public ReplyWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int code) override {
        ++heads;
        if (status == 0) {
            status = code;
            headersAtHead = headers;
        }
    }
    Error write(std::string_view bytes) override {
        if (status == 0) writeHeader(200);  // as a server does on a write without a head
        body.append(bytes);
        return {};
    }
    Error flush() override {
        ++flushes;
        return {};
    }
    void writeTrailers(const Headers&) override {}

    Headers headers;
    Headers headersAtHead;  // as they stood when the head went out
    int status = 0;
    int heads = 0;
    int flushes = 0;
    std::string body;
};

}  // namespace zemtra::fuzz
