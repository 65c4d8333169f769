/*
 * Follows token usage from an upstream's reply to a rate in tokens per second. A UsageWriter
 * stands in front of another ReplyWriter, passes the bytes on and hands the tokens it finds to a
 * callback; UsageSamples turns recorded tokens into a rate. The writer tests put a fake writer
 * behind it, so what reaches the client and what is counted are checked apart. The sample tests
 * pass their own times and never wait. The header functions settle which content codings can be
 * read at all.
 */
#include "zemtraproxy/replies/usage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/zlib_encoding.hpp"

namespace zemtra {
namespace {

using namespace std::chrono_literals;
using test::zlibEncoded;

class UsageSamplesTest : public ::testing::Test {
protected:
    UsageSamples samples;
    // A fixed start makes the elapsed times exact, since the rates depend only on differences
    // between time points.
    const UsageSamples::Clock::time_point t0 = UsageSamples::Clock::time_point{} + 1000h;
};

TEST_F(UsageSamplesTest, EmptyRateIsZero) { EXPECT_EQ(samples.rate(t0), 0.0); }

// The rate is the sum of the samples over the time since the first one, with one second as the
// least. 200 tokens give 200 at 500 ms, 20 at 10 s and 80 at 2.5 s. Asking about an earlier time
// after a later one works because rate() drops nothing.
TEST_F(UsageSamplesTest, ElapsedBelowOneSecondCountsAsOne) {
    samples.record(100, t0);
    samples.record(100, t0 + 500ms);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 500ms), 200.0);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 10s), 20.0);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 2500ms), 80.0);
}

// The sixty-second limit is inclusive: both samples count at t0 + 60s, giving 150 / 60 = 2.5.
TEST_F(UsageSamplesTest, SampleExactlySixtySecondsOldStays) {
    samples.record(100, t0);
    samples.record(50, t0 + 60s);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 60s), 150.0 / 60.0);

    samples.record(10, t0 + 60s + 1ns);
    // Only the first sample has gone: 60 tokens over the 1 ns since the new first sample.
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 60s + 1ns), 60.0);
}

// Only record() drops samples. At 120 s both old ones still count, 120 tokens over 120 s.
// Recording 30 then removes them, and 30 over the one-second minimum is 30.
TEST_F(UsageSamplesTest, OldSamplesStayUntilTheNextRecord) {
    samples.record(100, t0);
    samples.record(20, t0 + 1s);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 120s), 120.0 / 120.0);

    samples.record(30, t0 + 120s);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 120s), 30.0);
}

// Records what reaches it and fails on demand.
class FakeWriter final : public ReplyWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int s) override { status = s; }
    // The bytes are kept before the failure is returned, so a test can see what was attempted.
    Error write(std::string_view bytes) override {
        written.emplace_back(bytes);
        return failWrites ? Error("client gone") : Error();
    }
    Error flush() override {
        ++flushes;
        return failWrites ? Error("flush failed") : Error();
    }
    void writeTrailers(const Headers&) override {}

    Headers headers;
    int status = 0;
    int flushes = 0;
    // Makes write() and flush() fail, each with its own message.
    bool failWrites = false;
    std::vector<std::string> written;
};

// The closing blank line matters: it completes the event, so its 120 + 30 tokens are due within
// the same write.
const std::string kUsageEvent =
    "data: {\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":30,\"total_tokens\":150}}\n\n";

struct Recorded {
    std::int64_t total = 0;
    // The callback holds a pointer to this object, so the object must outlive the writer and stay
    // where it is.
    std::function<void(std::int64_t)> into() {
        return [this](std::int64_t tokens) { total += tokens; };
    }
};

TEST(UsageWriter, PassesBytesAndCountsUsage) {
    FakeWriter inner;
    Recorded recorded;
    UsageWriter writer(inner, kChatUsage, recorded.into());

    writer.header().set("X-Zemtra-Compressed", "2");
    writer.writeHeader(201);
    // An Error is true when it holds a failure, so EXPECT_FALSE means success.
    EXPECT_FALSE(writer.write("data: {\"choices\":[]}\n\n"));
    EXPECT_FALSE(writer.write(kUsageEvent));
    EXPECT_FALSE(writer.flush());

    EXPECT_EQ(inner.headers.get("x-zemtra-compressed"), "2");
    EXPECT_EQ(inner.status, 201);
    // Two writes arrive as two, neither joined nor cut.
    EXPECT_EQ(inner.written, (std::vector<std::string>{"data: {\"choices\":[]}\n\n", kUsageEvent}));
    EXPECT_EQ(inner.flushes, 1);
    EXPECT_EQ(recorded.total, 150);
}

// The inner writer's errors come back unchanged, and the usage counts even though the client is
// gone.
TEST(UsageWriter, CountsUsageWhenTheInnerWriteFails) {
    FakeWriter inner;
    inner.failWrites = true;
    Recorded recorded;
    UsageWriter writer(inner, kChatUsage, recorded.into());

    const Error err = writer.write(kUsageEvent);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "client gone");
    const Error flushErr = writer.flush();
    ASSERT_TRUE(flushErr);
    EXPECT_EQ(flushErr.message(), "flush failed");

    EXPECT_EQ(inner.written, std::vector<std::string>{kUsageEvent});
    EXPECT_EQ(recorded.total, 150);
}

// An encoded reply reaches the client as it came; a decoded copy is what is read.
TEST(UsageWriter, ReadsEncodedRepliesAndPassesTheirBytes) {
    const std::string json =
        R"({"id":"msg","content":[],"usage":{"input_tokens":1000, "output_tokens":20}})";
    // The second argument is zlib's window setting: 31 for a gzip wrapping, 15 for zlib's own and
    // -15 for bare deflate.
    const std::string gzip = zlibEncoded(json, 31);
    struct Case {
        const char* what;
        const char* coding;
        std::string body;
        std::int64_t tokens;
    };
    // Expected tokens are 1000 + 20 where the coding can be read and 0 where it cannot, yet the
    // bytes must arrive in both cases. A decoding failure is not a write error. With two gzip
    // members the text is cut after 30 bytes, so reading has to go on past the end of the first
    // member.
    const Case cases[] = {
        {"gzip", "gzip", gzip, 1020},
        {"x-gzip, written in capitals", "X-GZIP", gzip, 1020},
        {"gzip members one after another", "gzip",
         zlibEncoded(json.substr(0, 30), 31) + zlibEncoded(json.substr(30), 31), 1020},
        {"deflate in its zlib wrapping", "deflate", zlibEncoded(json, 15), 1020},
        {"bare deflate", "deflate", zlibEncoded(json, -15), 1020},
        {"identity", "identity", json, 1020},
        {"a coding not read", "br", json, 0},
        {"codings stacked", "gzip, gzip", zlibEncoded(gzip, 31), 0},
        {"gzip that breaks off into garbage", "gzip", gzip.substr(0, 12) + std::string(40, 'x'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, and one byte per write.
        for (const std::size_t piece : {c.body.size(), std::size_t{1}}) {
            FakeWriter inner;
            Recorded recorded;
            UsageWriter writer(inner, kMessagesUsage, recorded.into());
            // Set before the status and the body, because the coding decides how the bytes are
            // read.
            writer.header().set("Content-Encoding", c.coding);
            writer.writeHeader(200);
            std::string reached;
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                EXPECT_FALSE(writer.write(std::string_view(c.body).substr(at, piece)));
            }
            for (const std::string& w : inner.written) reached += w;
            EXPECT_EQ(reached, c.body);
            EXPECT_EQ(recorded.total, c.tokens) << "pieces of " << piece;
        }
    }
}

TEST(ContentCoding, OfTheReplyAndOfferedToTheUpstream) {
    struct Case {
        std::vector<std::string> acceptEncoding;  // the client's fields; none when empty
        std::optional<std::string> offered;
    };
    // Codings that can be read keep their spelling and q value, the others and the wildcard go,
    // and several fields become one. If nothing is left the offer is "identity"; a request without
    // the field does not gain one.
    const Case cases[] = {
        {{"gzip, deflate, br, zstd"}, "gzip, deflate"},
        {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, "gzip;q=0.8"},
        {{"identity"}, "identity"},
        {{"br", "zstd"}, "identity"},
        {{"GZip", "x-gzip;q=0.5"}, "GZip, x-gzip;q=0.5"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        Headers request;
        for (const std::string& value : c.acceptEncoding) request.add("Accept-Encoding", value);
        offerReadableCodings(request);
        if (c.offered) {
            EXPECT_EQ(request.values("Accept-Encoding"), std::vector<std::string_view>{*c.offered});
        } else {
            EXPECT_FALSE(request.has("Accept-Encoding"));
        }
    }

    // More than one coding is unreadable, whether listed in one field or spread over two, even if
    // each could be read alone.
    const std::pair<std::vector<std::string>, ContentCoding> replies[] = {
        {{}, ContentCoding::Identity},
        {{"identity"}, ContentCoding::Identity},
        {{"gzip"}, ContentCoding::Gzip},
        {{"x-gzip"}, ContentCoding::Gzip},
        {{"Deflate"}, ContentCoding::Deflate},
        {{"br"}, ContentCoding::Unreadable},
        {{"gzip", "br"}, ContentCoding::Unreadable},
        {{"deflate, gzip"}, ContentCoding::Unreadable},
    };
    for (const auto& [fields, coding] : replies) {
        Headers reply;
        for (const std::string& value : fields) reply.add("Content-Encoding", value);
        EXPECT_EQ(contentCodingOf(reply), coding) << (fields.empty() ? "none" : fields.front());
    }
}

}  // namespace
}  // namespace zemtra
