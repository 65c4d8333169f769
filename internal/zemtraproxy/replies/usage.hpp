#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "zemtraproxy/replies/reply_decoder.hpp"
#include "zemtraproxy/replies/reply_writer.hpp"
#include "zemtraproxy/replies/usage_reader.hpp"

namespace zemtra {

// Token samples of the last minute, for the rate.
class UsageSamples {
public:
    using Clock = std::chrono::steady_clock;

    void record(std::int64_t tokens, Clock::time_point now);
    double rate(Clock::time_point now) const;

private:
    struct Sample {
        Clock::time_point t;
        std::int64_t tok;
    };
    mutable std::mutex usageMu_;
    std::deque<Sample> samples_;
};

// Outermost wrapper of a reply whose usage is counted: reads each write (a decoded copy of it
// when the upstream encoded the reply) and passes the write on unchanged, holding nothing back.
// `record` gets the tokens each write adds.
class UsageWriter final : public ReplyWriter {
public:
    UsageWriter(ReplyWriter& inner, const UsageShape& shape, std::function<void(std::int64_t)> record)
        : inner_(inner), reader_(shape), record_(std::move(record)) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override {
        begin();
        inner_.writeHeader(status);
    }
    Error write(std::string_view bytes) override;
    Error flush() override { return inner_.flush(); }
    void writeTrailers(const Headers& trailers) override { inner_.writeTrailers(trailers); }

private:
    void begin();

    ReplyWriter& inner_;
    UsageReader reader_;
    std::function<void(std::int64_t)> record_;
    std::optional<ReplyDecoder> decoder_;
    bool begun_ = false;
};

}  // namespace zemtra
