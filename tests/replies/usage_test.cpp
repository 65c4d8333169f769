#include "zemtraproxy/replies/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zemtraproxy/replies/traffic_statistics.hpp"

namespace zemtra {
namespace {

using namespace std::chrono_literals;

TEST(ScanUsage, SumsPromptAndCompletionTokens) {
    struct Case {
        const char* name;
        std::string chunk;
        std::int64_t tokens;
    };
    const Case cases[] = {
        {"compact final event",
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":30,"
         "\"total_tokens\":150}}\n\n",
         150},
        {"space after colon",
         "{\"usage\": {\"prompt_tokens\": 120, \"completion_tokens\": 30, \"total_tokens\": 150}}", 0},
        {"numbers without the usage member", "{\"prompt_tokens\":120,\"completion_tokens\":30}", 0},
        {"unquoted word usage", "{usage:{\"prompt_tokens\":120}}", 0},
        {"word usage inside a longer name", "{\"nousage\":{\"prompt_tokens\":5}}", 0},
        {"longer name before the real marker",
         "{\"nousage\":{\"prompt_tokens\":5},\"usage\":null}", 5},
        {"marker at the very start", "\"usage\":{\"completion_tokens\":4}", 4},
        {"usage is null", "{\"choices\":[],\"usage\":null}", 0},
        {"marker after the numbers", "{\"prompt_tokens\":7,\"usage\":null}", 7},
        {"several usage objects in one chunk",
         "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":1}}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2}}\n\n",
         23},
        {"digits then letters", "{\"usage\":{\"prompt_tokens\":12ab,\"completion_tokens\":3x}}", 15},
        {"leading zeros", "{\"usage\":{\"prompt_tokens\":007}}", 7},
        {"largest int64", "{\"usage\":{\"prompt_tokens\":9223372036854775807}}", 9223372036854775807},
        {"overflow adds nothing",
         "{\"usage\":{\"prompt_tokens\":9223372036854775808,\"completion_tokens\":5}}", 5},
        {"far overflow", "{\"usage\":{\"completion_tokens\":99999999999999999999999999}}", 0},
        {"negative number", "{\"usage\":{\"prompt_tokens\":-5}}", 0},
        {"quoted number", "{\"usage\":{\"prompt_tokens\":\"5\"}}", 0},
        {"non-ASCII digits", "{\"usage\":{\"prompt_tokens\":\xd9\xa3}}", 0},
        {"name inside a longer name",
         "{\"usage\":{\"cached_prompt_tokens\":4,\"xcompletion_tokens\":4,\"prompt_tokens_x\":4}}", 0},
        {"other _tokens members are skipped",
         "{\"usage\":{\"total_tokens\":9,\"reasoning_tokens\":8,\"prompt_tokens\":2}}", 2},
        {"failed name right before a match", "{\"usage\":{\"prompt_tokens\":\"completion_tokens\":7}}", 7},
        {"adjacent matches", "\"usage\"\"prompt_tokens\":1\"completion_tokens\":2", 3},
        {"number cut off at the end of the chunk", "{\"usage\":{\"prompt_tokens\":", 0},
        {"empty chunk", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanUsage(c.chunk), c.tokens) << c.name;
    }
}

TEST(ScanUsage, FindsUsageAtTheEndOfALargeChunk) {
    std::string chunk(4 << 20, 'a');
    for (std::size_t i = 0; i < chunk.size(); i += 97) chunk[i] = '"';
    chunk += "{\"usage\":{\"prompt_tokens\":40,\"completion_tokens\":2}}";
    EXPECT_EQ(scanUsage(chunk), 42);
}

class UsageSamplesTest : public ::testing::Test {
protected:
    UsageSamples samples;
    const UsageSamples::Clock::time_point t0 = UsageSamples::Clock::time_point{} + 1000h;
};

TEST_F(UsageSamplesTest, EmptyRateIsZero) { EXPECT_EQ(samples.rate(t0), 0.0); }

TEST_F(UsageSamplesTest, ElapsedBelowOneSecondCountsAsOne) {
    samples.record(100, t0);
    samples.record(100, t0 + 500ms);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 500ms), 200.0);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 10s), 20.0);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 2500ms), 80.0);
}

TEST_F(UsageSamplesTest, SampleExactlySixtySecondsOldStays) {
    samples.record(100, t0);
    samples.record(50, t0 + 60s);
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 60s), 150.0 / 60.0);

    samples.record(10, t0 + 60s + 1ns);
    // Only the first sample has gone: 60 tokens over the 1 ns since the new first sample.
    EXPECT_DOUBLE_EQ(samples.rate(t0 + 60s + 1ns), 60.0);
}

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
    bool failWrites = false;
    std::vector<std::string> written;
};

const std::string kUsageEvent =
    "data: {\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":30,\"total_tokens\":150}}\n\n";

TEST(UsageWriter, PassesBytesAndCountsUsage) {
    FakeWriter inner;
    TrafficStatistics statistics;
    UsageWriter writer(inner, statistics);
    const std::int64_t before = statistics.counters.TotalTokens.load();

    writer.header().set("X-Zemtra-Compressed", "2");
    writer.writeHeader(201);
    EXPECT_FALSE(writer.write("data: {\"choices\":[]}\n\n"));
    EXPECT_FALSE(writer.write(kUsageEvent));
    EXPECT_FALSE(writer.flush());

    EXPECT_EQ(inner.headers.get("x-zemtra-compressed"), "2");
    EXPECT_EQ(inner.status, 201);
    EXPECT_EQ(inner.written, (std::vector<std::string>{"data: {\"choices\":[]}\n\n", kUsageEvent}));
    EXPECT_EQ(inner.flushes, 1);
    EXPECT_EQ(statistics.counters.TotalTokens.load() - before, 150);
    EXPECT_GE(statistics.tokenRate(), 150.0);
}

TEST(UsageWriter, CountsUsageWhenTheInnerWriteFails) {
    FakeWriter inner;
    inner.failWrites = true;
    TrafficStatistics statistics;
    UsageWriter writer(inner, statistics);
    const std::int64_t before = statistics.counters.TotalTokens.load();

    const Error err = writer.write(kUsageEvent);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "client gone");
    const Error flushErr = writer.flush();
    ASSERT_TRUE(flushErr);
    EXPECT_EQ(flushErr.message(), "flush failed");

    EXPECT_EQ(inner.written, std::vector<std::string>{kUsageEvent});
    EXPECT_EQ(statistics.counters.TotalTokens.load() - before, 150);
}

TEST(RecordUsage, RepeatedCumulativeUsageCountsEachTime) {
    TrafficStatistics statistics;
    const std::int64_t before = statistics.counters.TotalTokens.load();
    statistics.recordUsage("{\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}");
    statistics.recordUsage("{\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}");
    statistics.recordUsage("{\"usage\":null}");
    EXPECT_EQ(statistics.counters.TotalTokens.load() - before, 13);
}

}  // namespace
}  // namespace zemtra
