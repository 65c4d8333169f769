#pragma once
// Usage of replies in the Responses and Messages formats. Their usage objects carry
// "input_tokens" and "output_tokens" (the Messages format also its cache reads and writes),
// and a stream may report a member more than once with a growing value (message_start, then
// message_delta), so each member counts once, with the largest value the reply gave it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

class NativeUsageScanner {
public:
    // The tokens this write adds to what the reply reported before; a member or number split
    // between two writes is read whole.
    std::int64_t scan(std::string_view bytes);
    // What the reply reported so far.
    std::int64_t total() const noexcept { return counted_; }

private:
    void scanText(std::string_view text);

    std::array<std::int64_t, 4> latest_{};
    std::int64_t counted_ = 0;
    std::string carry_;  // the last bytes of the reply, for a member split between writes
};

// Wraps a reply writer like UsageWriter, counting each write's new tokens through `record`.
class NativeUsageWriter final : public ReplyWriter {
public:
    NativeUsageWriter(ReplyWriter& inner, std::function<void(std::int64_t)> record)
        : inner_(inner), record_(std::move(record)) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override { inner_.writeHeader(status); }
    Error write(std::string_view bytes) override;
    Error flush() override { return inner_.flush(); }
    void writeTrailers(const Headers& trailers) override { inner_.writeTrailers(trailers); }

private:
    ReplyWriter& inner_;
    std::function<void(std::int64_t)> record_;
    NativeUsageScanner scanner_;
};

}  // namespace zemtra
