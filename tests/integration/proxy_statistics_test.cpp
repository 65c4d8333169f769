// Traffic counters and token usage as the proxy's snapshot reports them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/replies/statistics.hpp"

namespace zemtra::test {
namespace {

const std::string kChatBody = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

using StatisticsTest = ProxyTest;

TEST_F(StatisticsTest, SnapshotDescribesTheRunningProxy) {
    const Stats stats = proxy.server().Snapshot();
    EXPECT_TRUE(stats.Running);
    EXPECT_EQ(stats.Addr, "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(stats.Upstreams, fixtureUpstreams());
}

// /health is reachable from the network, the desktop shows the snapshot, and log files travel:
// none of them may show a password written into an upstream URL.
TEST_F(StatisticsTest, PasswordsInUpstreamUrlsAreNeverShown) {
    const std::string port = std::to_string(localUpstream.port());
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["local"] = "http://alice:s3cr%40t@127.0.0.1:" + port + "/api";
    upstreams["gone"] = "http://bob:hunter2@127.0.0.1:" + std::to_string(freePort());
    proxy.stop();
    proxy.configure(upstreams);
    ASSERT_FALSE(proxy.start());

    ASSERT_EQ(send({.method = "GET", .target = "/local/v1/models"}).status, 200);
    ASSERT_EQ(send({.method = "GET", .target = "/gone/v1/models"}).status, 502);
    const HttpResponse health = send({.method = "GET", .target = "/health"});
    ASSERT_TRUE(health.ok()) << health.error;
    const Stats stats = proxy.server().Snapshot();

    EXPECT_EQ(stats.Upstreams.at("local"), "http://alice:***@127.0.0.1:" + port + "/api");
    EXPECT_EQ(stats.Upstreams.at("gone").substr(0, 25), "http://bob:***@127.0.0.1:");
    EXPECT_NE(health.body.find("http://alice:***@127.0.0.1:" + port + "/api"), std::string::npos) << health.body;
    std::string logged;
    for (const auto& line : proxy.logLines()) logged += line + "\n";
    EXPECT_NE(logged.find("local:http://alice:***@127.0.0.1:" + port + "/api"), std::string::npos) << logged;
    for (const std::string secret : {"s3cr", "hunter2"}) {
        EXPECT_EQ(health.body.find(secret), std::string::npos) << health.body;
        for (const auto& [name, url] : stats.Upstreams) EXPECT_EQ(url.find(secret), std::string::npos) << url;
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
    // The settings keep what the user wrote.
    EXPECT_EQ(proxy.server().activeConfig()->Upstreams->at("local"), upstreams["local"]);
}

TEST_F(StatisticsTest, RequestsCountsEveryForwardedRequest) {
    defaultUpstream.setHandler([](const ReceivedRequest& request) {
        return request.target == "/v1/missing" ? Reply::json(404, "{}") : Reply::text(200, "ok");
    });
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["local"] = "http://127.0.0.1:" + std::to_string(freePort());
    proxy.setUpstreams(upstreams);

    struct Case {
        HttpRequest request;
        int status;
        int counted;
    };
    const std::vector<Case> cases = {
        {{.method = "GET", .target = "/v1/models"}, 200, 1},
        {{.method = "POST", .target = "/v1/chat/completions", .body = kChatBody}, 200, 1},
        {{.method = "GET", .target = "/v1/missing"}, 404, 1},
        {{.method = "GET", .target = "/local/v1/models"}, 502, 1},
        {{.method = "POST", .target = "/local/v1/chat/completions", .body = kChatBody}, 502, 1},
        {{.method = "GET", .target = "/health"}, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        const std::int64_t before = proxy.server().Snapshot().Requests;
        const HttpResponse reply = send(c.request);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(proxy.server().Snapshot().Requests, before + c.counted);
    }
}

TEST_F(StatisticsTest, UsageInChatRepliesAddsToTotalTokens) {
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
    const std::string usage =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":30,\"total_tokens\":150}}\n\n";
    const std::string done = "data: [DONE]\n\n";
    // Pauses keep each event in a write of its own on the way through.
    const Reply streamed = Reply::stream().chunk(delta).pause(20ms).chunk(usage).pause(20ms).chunk(done);
    const std::string plainBody =
        R"({"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";

    struct Case {
        const char* what;
        HttpRequest request;
        Reply reply;
        std::string replyBody;
        std::int64_t tokens;
    };
    const std::vector<Case> cases = {
        {"streamed chat", {.method = "POST", .target = "/v1/chat/completions", .body = kChatBody}, streamed,
         delta + usage + done, 150},
        {"plain chat via a named upstream",
         {.method = "POST", .target = "/local/chat/completions", .body = kChatBody},
         Reply::json(200, plainBody),
         plainBody,
         10},
        {"not a chat path", {.method = "POST", .target = "/v1/completions", .body = R"({"prompt":"hi"})"}, streamed,
         delta + usage + done, 0},
        {"chat path without POST", {.method = "GET", .target = "/v1/chat/completions"}, streamed,
         delta + usage + done, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(c.reply);
        localUpstream.setReply(c.reply);
        const std::int64_t before = proxy.server().Snapshot().TotalTokens;
        const HttpResponse reply = send(c.request);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.body, c.replyBody);
        const Stats after = proxy.server().Snapshot();
        EXPECT_EQ(after.TotalTokens - before, c.tokens);
        if (c.tokens > 0) {
            EXPECT_GT(after.TokensPerSec, 0.0);
        }
    }
}

}  // namespace
}  // namespace zemtra::test
