#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "zemtraproxy/replies/reply_writer.hpp"

namespace zemtra {

// The sum of every "prompt_tokens":N and "completion_tokens":N in one chunk, when the
// chunk holds the quoted word usage; numbers that overflow add nothing.
std::int64_t scanUsage(std::string_view bytes);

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

extern UsageSamples usageSamples;

// Scans one write of a chat reply and adds what it finds to TotalTokens and the samples.
void recordUsage(std::string_view bytes);
// Adds tokens a reply reported to TotalTokens and the samples.
void recordTokens(std::int64_t tokens);
double tokenRate();

// Outermost wrapper of a chat reply: counts usage in each write, adds no buffering.
class UsageWriter final : public ReplyWriter {
public:
    explicit UsageWriter(ReplyWriter& inner) : inner_(inner) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override { inner_.writeHeader(status); }
    Error write(std::string_view bytes) override;
    Error flush() override { return inner_.flush(); }
    void writeTrailers(const Headers& trailers) override { inner_.writeTrailers(trailers); }

private:
    ReplyWriter& inner_;
};

}  // namespace zemtra
