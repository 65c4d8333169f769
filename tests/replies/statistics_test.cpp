/*
 * Pins the two JSON texts written from a Stats record and the way a Server fills such a record.
 * The text tests build Stats by hand and compare the output as strings, so member order, escaping
 * and number format cannot shift unnoticed. The snapshot test raises a Server's counters directly
 * and compares two snapshots, one taken before and one after. The health body rounds the rate to
 * one decimal, while the page's record keeps its full precision.
 */
#include "zemtraproxy/replies/statistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/replies/usage.hpp"

namespace zemtra {
namespace {

// Fields other than the map keep their defaults, which is where the zero counters in the expected
// texts come from.
Stats withUpstreams(UpstreamMap upstreams) {
    Stats stats;
    stats.Upstreams = std::move(upstreams);
    return stats;
}

TEST(HealthBody, DefaultSettingsAndZeroCounters) {
    EXPECT_EQ(healthBody(withUpstreams({{kDefaultUpstreamName, kDefaultUpstreamUrl}})),
              "{\"status\":\"ok\",\"upstreams\":{\"default\":\"http://127.0.0.1:8888\"},"
              "\"requests\":0,\"saved_est_tokens\":0,\"compressions\":0,\"total_tokens\":0,"
              "\"tokens_per_sec\":0.0}");
}

TEST(HealthBody, CountersInFixedOrderAndMapInCanonicalForm) {
    Stats stats = withUpstreams({{"local", "http://h:1/v1?a=1&b=<2>"},
                                 {"default", "http://127.0.0.1:8888"},
                                 {"Zed", "say \"hi\"\\"}});
    stats.Running = true;  // not part of the body
    stats.Addr = "0.0.0.0:5100";
    stats.Requests = 12;
    stats.SavedEstTok = 3400;
    stats.Compressions = 2;
    // The largest 64-bit count must come out digit for digit; passing it through a double would
    // turn the final 807 into 808.
    stats.TotalTokens = std::numeric_limits<std::int64_t>::max();
    stats.TokensPerSec = 1e6 / 3;
    EXPECT_EQ(healthBody(stats),
              "{\"status\":\"ok\",\"upstreams\":{\"Zed\":\"say \\\"hi\\\"\\\\\","
              "\"default\":\"http://127.0.0.1:8888\","
              "\"local\":\"http://h:1/v1?a=1\\u0026b=\\u003c2\\u003e\"},"
              "\"requests\":12,\"saved_est_tokens\":3400,\"compressions\":2,"
              "\"total_tokens\":9223372036854775807,\"tokens_per_sec\":333333.3}");
}

TEST(HealthBody, EmptyUpstreamMapIsAnEmptyObject) {
    const std::string body = healthBody(Stats{});
    EXPECT_NE(body.find("\"upstreams\":{},\"requests\":0,"), std::string::npos) << body;
}

// 0.05 is stored slightly above the tie and gives 0.1, while 0.15 is stored slightly below and
// also gives 0.1. 0.25 is exact in binary and goes to the even digit, 0.2. A large rate such as
// 1e20 is written in plain digits, without an exponent.
TEST(HealthBody, RateHasOneDecimalRoundedAsPrintf) {
    // Decimal ties are not exact in binary; the stored value decides the direction.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},   {0.04999, "0.0"}, {0.05, "0.1"},     {0.15, "0.1"},
        {0.25, "0.2"},  {0.35, "0.3"},    {0.45, "0.5"},     {0.95, "0.9"},
        {2.5, "2.5"},   {149.96, "150.0"}, {1e20, "100000000000000000000.0"},
    };
    for (const auto& [rate, text] : cases) {
        Stats stats;
        stats.TokensPerSec = rate;
        const std::string body = healthBody(stats);
        EXPECT_EQ(body, std::string("{\"status\":\"ok\",\"upstreams\":{},\"requests\":0,"
                                    "\"saved_est_tokens\":0,\"compressions\":0,\"total_tokens\":0,"
                                    "\"tokens_per_sec\":") + text + "}")
            << "rate " << rate;
    }
}

TEST(ReadStats, TakesCountersRateAndActiveUpstreams) {
    const UpstreamMap upstreams = {{"default", "http://127.0.0.1:8888"},
                                   {"local", "http://127.0.0.1:9000"}};
    Config config;
    config.Upstreams = upstreams;
    Server server;
    server.Apply(config);
    TrafficStatistics& statistics = server.context().statistics;

    // A baseline, so the checks below compare differences and do not depend on where the counters
    // start.
    const Stats before = server.Snapshot();
    statistics.counters.Requests.fetch_add(3);
    statistics.counters.SavedEstTok.fetch_add(40);
    statistics.counters.Compressions.fetch_add(1);
    // This one call feeds both the running total and the rate.
    statistics.recordTokens(505);
    const Stats stats = server.Snapshot();

    // Apply takes over the upstreams without starting the server, so there is no address yet.
    EXPECT_FALSE(stats.Running);
    EXPECT_TRUE(stats.Addr.empty());
    EXPECT_EQ(stats.Upstreams, upstreams);
    EXPECT_EQ(stats.Requests - before.Requests, 3);
    EXPECT_EQ(stats.SavedEstTok - before.SavedEstTok, 40);
    EXPECT_EQ(stats.Compressions - before.Compressions, 1);
    EXPECT_EQ(stats.TotalTokens - before.TotalTokens, 505);
    // This is the only usage recorded here, so the rate is 505 over at least one second.
    EXPECT_GT(stats.TokensPerSec, 0.0);
    // Elapsed time under a second counts as a full second, so 505 tokens cannot show as more than
    // 505 per second.
    EXPECT_LE(stats.TokensPerSec, 505.0);
}

// The page's record: every field in order, the rate as the shortest number that reads back.
TEST(StatsToJson, FieldOrderAndNumbers) {
    Stats stats = withUpstreams({{"b", "http://b"}, {"a", "x<y"}});
    stats.Running = true;
    stats.Addr = "0.0.0.0:5100";
    stats.Requests = 12;
    stats.SavedEstTok = -1;
    stats.Compressions = 2;
    stats.TotalTokens = std::numeric_limits<std::int64_t>::max();
    const std::string head = R"({"running":true,"addr":"0.0.0.0:5100","upstreams":{"a":"x\u003cy","b":"http://b"},)"
                             R"("requests":12,"saved_est_tokens":-1,"compressions":2,)"
                             R"("total_tokens":9223372036854775807,"tokens_per_sec":)";
    // JSON has no form for NaN or infinity, so both are written as 0. A whole rate has no decimal
    // point here, unlike in the health body.
    const std::pair<double, const char*> rates[] = {
        {0, "0"}, {12.5, "12.5"}, {1e6 / 3, "333333.3333333333"}, {1e300, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "0"}, {std::numeric_limits<double>::infinity(), "0"}};
    for (const auto& [rate, text] : rates) {
        stats.TokensPerSec = rate;
        EXPECT_EQ(statsToJson(stats), head + text + "}");
    }
    // A default record still writes its members, with an empty text and an empty object instead of
    // leaving them out.
    EXPECT_EQ(statsToJson(Stats{}), R"({"running":false,"addr":"","upstreams":{},"requests":0,"saved_est_tokens":0,)"
                                    R"("compressions":0,"total_tokens":0,"tokens_per_sec":0})");
}

}  // namespace
}  // namespace zemtra
