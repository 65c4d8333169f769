// The /health endpoint, served by the proxy itself.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/replies/statistics.hpp"

namespace zemtra::test {
namespace {

// Everything up to the rate, which moves with the clock once usage has been seen.
std::string bodyBeforeRate(const UpstreamMap& upstreams, const Stats& stats) {
    std::string map;
    for (const auto& [name, url] : upstreams) map += (map.empty() ? "\"" : ",\"") + name + "\":\"" + url + "\"";
    return R"({"status":"ok","upstreams":{)" + map + R"(},"requests":)" + std::to_string(stats.Requests) +
           R"(,"saved_est_tokens":)" + std::to_string(stats.SavedEstTok) + R"(,"compressions":)" +
           std::to_string(stats.Compressions) + R"(,"total_tokens":)" + std::to_string(stats.TotalTokens) +
           R"(,"tokens_per_sec":)";
}

using HealthTest = ProxyTest;

TEST_F(HealthTest, EveryMethodGetsTheSameBodyAndNothingIsForwardedOrCounted) {
    const std::vector<UpstreamMap> settings = {
        fixtureUpstreams(),
        {{"default", defaultUpstream.url()}},
    };
    const std::vector<HttpRequest> requests = {
        {.method = "GET", .target = "/health"},
        {.method = "POST", .target = "/health", .body = R"({"ping":true})"},
        {.method = "DELETE", .target = "/health"},
        {.method = "GET", .target = "/health?verbose=1"},
    };
    const std::regex shape(R"((.*"tokens_per_sec":)(\d+\.\d)\})");
    for (const auto& upstreams : settings) {
        proxy.setUpstreams(upstreams);
        for (const auto& request : requests) {
            SCOPED_TRACE(request.method + " " + request.target + " with " + std::to_string(upstreams.size()) +
                         " upstreams");
            const Stats before = proxy.server().Snapshot();
            const HttpResponse reply = send(request);
            ASSERT_TRUE(reply.ok()) << reply.error;
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("Content-Type"), "application/json");

            std::smatch match;
            ASSERT_TRUE(std::regex_match(reply.body, match, shape)) << reply.body;
            EXPECT_EQ(match[1].str(), bodyBeforeRate(upstreams, before));
            if (before.TotalTokens == 0) {
                EXPECT_EQ(match[2].str(), "0.0");
            }
            EXPECT_EQ(proxy.server().Snapshot().Requests, before.Requests);
        }
    }
    EXPECT_EQ(defaultUpstream.requestCount(), 0u);
    EXPECT_EQ(localUpstream.requestCount(), 0u);
}

TEST_F(HealthTest, OtherPathsBeginningWithHealthAreForwarded) {
    for (const std::string target : {"/health/", "/healthz"}) {
        SCOPED_TRACE(target);
        const std::int64_t before = proxy.server().Snapshot().Requests;
        const std::size_t received = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "GET", .target = target});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.body, "ok");  // the mock's default answer
        ASSERT_EQ(defaultUpstream.requestCount(), received + 1);
        EXPECT_EQ(defaultUpstream.requests().back().target, target);
        EXPECT_EQ(proxy.server().Snapshot().Requests, before + 1);
    }
}

}  // namespace
}  // namespace zemtra::test
