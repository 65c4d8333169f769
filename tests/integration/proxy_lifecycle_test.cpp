// Starting, stopping and restarting the proxy server.

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/base/log.hpp"

namespace zemtra::test {
namespace {

class ServerLifecycleTest : public ::testing::Test {
protected:
    void TearDown() override {
        proxy.stop();
        if (HasFailure()) {
            for (const auto& line : proxy.logLines()) std::cerr << line << "\n";
        }
    }

    UpstreamMap upstreams() const { return {{"default", upstream.url()}}; }
    int startLines() const {
        int count = 0;
        for (const auto& message : proxy.logMessages()) count += message.starts_with("Zemtra-proxy on ");
        return count;
    }

    ProxyUnderTest proxy;
    MockUpstream upstream;
};

TEST_F(ServerLifecycleTest, StoppedServerAnswersItsQueries) {
    Server& server = proxy.server();
    proxy.configure(upstreams(), 5123);
    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.Addr(), "");
    EXPECT_EQ(server.boundPort(), 0);
    EXPECT_EQ(server.Port(), 5123);
    const Stats stats = server.Snapshot();
    EXPECT_FALSE(stats.Running);
    EXPECT_EQ(stats.Addr, "");
    EXPECT_EQ(stats.Upstreams, upstreams());
}

TEST_F(ServerLifecycleTest, SecondStartKeepsTheFirstListener) {
    proxy.configure(upstreams());
    const Error first = proxy.start();
    ASSERT_FALSE(first) << first.message();
    const std::uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(proxy.server().Running());
    EXPECT_EQ(proxy.server().Port(), port);
    EXPECT_EQ(proxy.server().Addr(), "127.0.0.1:" + std::to_string(port));

    const Error second = proxy.server().Start();
    EXPECT_FALSE(second) << second.message();
    EXPECT_EQ(proxy.port(), port);
    EXPECT_EQ(startLines(), 1);
    EXPECT_TRUE(proxy.waitForLog("Zemtra-proxy on http://127.0.0.1:" + std::to_string(port) +
                                 "  upstreams: map[default:" + upstream.url() + "]"));
    EXPECT_EQ(fetch(port, {.method = "GET", .target = "/v1/models"}).status, 200);
}

TEST_F(ServerLifecycleTest, StopClosesTheListenerAndStartOpensItAgain) {
    proxy.configure(upstreams());
    ASSERT_FALSE(proxy.start());
    const std::uint16_t port = proxy.port();

    proxy.stop();
    EXPECT_FALSE(proxy.server().Running());
    EXPECT_EQ(proxy.server().Addr(), "");
    EXPECT_FALSE(HttpConnection(port).connected()) << "still listening after Stop";
    proxy.stop();
    EXPECT_FALSE(proxy.server().Running());

    const Error again = proxy.server().Start();
    ASSERT_FALSE(again) << again.message();
    EXPECT_EQ(fetch(port, {.method = "GET", .target = "/v1/models"}).status, 200);

    const Error restarted = proxy.server().Restart();
    ASSERT_FALSE(restarted) << restarted.message();
    EXPECT_TRUE(proxy.server().Running());
    EXPECT_EQ(fetch(port, {.method = "GET", .target = "/v1/models"}).status, 200);
    EXPECT_EQ(startLines(), 3);
}

TEST_F(ServerLifecycleTest, BadUpstreamUrlRefusesToStart) {
    for (const std::string url : {"localhost:8080", "http://", "127.0.0.1:8080/v1"}) {
        SCOPED_TRACE(url);
        proxy.configure({{"default", upstream.url()}, {"bad", url}});
        const Error error = proxy.start();
        ASSERT_TRUE(error);
        EXPECT_FALSE(error.code());
        EXPECT_EQ(error.message(), "upstream \"bad\" has bad URL \"" + url + "\" (check config.json)");
        EXPECT_FALSE(proxy.server().Running());
        EXPECT_EQ(proxy.server().Addr(), "");
    }
    EXPECT_EQ(startLines(), 0);
}

TEST_F(ServerLifecycleTest, PortInUseRefusesToStart) {
    // The mock upstream holds its port for the whole test.
    proxy.configure(upstreams(), upstream.port());
    const Error error = proxy.server().Start();
    ASSERT_TRUE(error);
    // Callers tell a busy port by its condition, whatever the system's words.
    EXPECT_EQ(error.code(), std::errc::address_in_use) << error.message();
    EXPECT_FALSE(proxy.server().Running());
    EXPECT_EQ(proxy.server().Addr(), "");
    EXPECT_EQ(startLines(), 0);
}

TEST_F(ServerLifecycleTest, HostWithControlCharactersRefusesToStart) {
    using namespace std::string_literals;
    for (const std::string& host : {"127.0.0.1\0.evil"s, "127.0.0.1\n"s, "\0"s}) {
        SCOPED_TRACE(quote(host));
        Config config;
        config.Host = host;
        config.Port = freePort();
        config.Upstreams = upstreams();
        proxy.server().Apply(config);
        const Error error = proxy.server().Start();
        ASSERT_TRUE(error) << "listening on " << proxy.server().Addr();
        EXPECT_TRUE(error.message().starts_with("listen tcp ")) << error.message();
        EXPECT_FALSE(proxy.server().Running());
        EXPECT_EQ(proxy.server().Addr(), "");
        proxy.stop();
    }
    EXPECT_EQ(startLines(), 0);
}

// With the usual soft limit of 1024 descriptors, a few hundred idle clients would starve the rest.
TEST(ServerResources, ServerRaisesTheDescriptorLimitToTheHardLimit) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: Windows has no descriptor limit on sockets to raise";
#else
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 256) GTEST_SKIP() << "hard limit of " << limit.rlim_max << " descriptors";
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    Server server;
    struct rlimit raised {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
    EXPECT_EQ(raised.rlim_max, limit.rlim_max);
#endif
}

// Stopping must not wait on requests in flight: their client connections end at once.
using StopWhileBusyTest = ProxyTest;

TEST_F(StopWhileBusyTest, StopCutsAStreamingReply) {
    const std::string first = "data: {\"n\":1}\n\n";
    auto gate = std::make_shared<Gate>();  // never opened: the stream stays live
    defaultUpstream.setReply(Reply::stream().chunk(first).waitFor(gate).chunk("data: [DONE]\n\n"));

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.send({.method = "GET", .target = "/v1/models"}));
    ASSERT_TRUE(client.readBodyUntil(first, 5s)) << client.error();

    proxy.stop();
    EXPECT_FALSE(proxy.server().Running());
    EXPECT_TRUE(client.waitClosed(5s)) << "the stream outlived Stop";
    EXPECT_FALSE(client.complete());
}

TEST_F(StopWhileBusyTest, StopEndsARequestWaitingOnASilentUpstream) {
    defaultUpstream.setReply(Reply::never());

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.send({.method = "POST", .target = "/v1/chat/completions", .body = R"({"messages":[]})"}));
    ASSERT_TRUE(defaultUpstream.waitForRequests(1, 5s));

    proxy.stop();
    EXPECT_TRUE(client.waitClosed(5s)) << "the request outlived Stop";
    EXPECT_FALSE(client.complete());
}

}  // namespace
}  // namespace zemtra::test
