// A protocol upgrade passes through the proxy both ways, on a connection of its own.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "support/one_connection_upstream.hpp"
#include "support/proxy_fixture.hpp"

namespace zemtra::test {
namespace {

using boost::asio::ip::tcp;

// Answers one upgrade request with 101 and then echoes every byte upper-cased, or answers
// with `refusal` when one is given.
class EchoUpgradeUpstream {
public:
    explicit EchoUpgradeUpstream(std::string refusal = {})
        : upstream_([refusal = std::move(refusal)](tcp::socket& peer, std::string pending, const std::atomic<bool>&) {
              serve(peer, refusal, std::move(pending));
          }) {}
    std::string url() const { return upstream_.url(); }
    std::string head() const { return upstream_.head(); }

private:
    static void serve(tcp::socket& peer, const std::string& refusal, std::string pending) {
        boost::system::error_code ec;
        if (!refusal.empty()) {
            boost::asio::write(peer, boost::asio::buffer(refusal), ec);
            peer.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        boost::asio::write(peer, boost::asio::buffer(std::string(
                                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")),
                           ec);
        char buffer[4096];
        for (;;) {
            for (char& c : pending) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (!pending.empty()) boost::asio::write(peer, boost::asio::buffer(pending), ec);
            const auto n = peer.read_some(boost::asio::buffer(buffer), ec);
            if (ec) return;
            pending.assign(buffer, n);
        }
    }

    OneConnectionUpstream upstream_;
};

constexpr std::string_view kUpgradeRequest =
    "GET /v1/realtime?session=7 HTTP/1.1\r\nHost: proxy\r\nUpgrade: echo\r\nConnection: Upgrade\r\n"
    "Authorization: Bearer k\r\n\r\n";

// Reads until `needle` shows up or the time is over.
std::string readUntil(HttpConnection& connection, std::string_view needle) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        seen += connection.readRaw(200ms);
    }
    return seen;
}

TEST(ProxyUpgradeTest, SwitchedConnectionRelaysBothWays) {
    EchoUpgradeUpstream upstream;
    ProxyUnderTest proxy;
    proxy.configure({{"default", upstream.url()}});
    ASSERT_FALSE(proxy.start());

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.sendRaw(kUpgradeRequest));
    const std::string head = readUntil(client, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Upgrade: echo\r\n"), std::string::npos);

    ASSERT_TRUE(client.sendRaw("hello tunnel"));
    EXPECT_EQ(readUntil(client, "HELLO TUNNEL"), "HELLO TUNNEL");

    const std::string forwarded = upstream.head();
    EXPECT_TRUE(forwarded.starts_with("GET /v1/realtime?session=7 HTTP/1.1\r\n")) << forwarded;
    EXPECT_NE(forwarded.find("\r\nHost: 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(forwarded.find("Host: proxy"), std::string::npos);
    EXPECT_NE(forwarded.find("\r\nUpgrade: echo\r\n"), std::string::npos);
    EXPECT_NE(forwarded.find("\r\nAuthorization: Bearer k\r\n"), std::string::npos);
    EXPECT_NE(forwarded.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
}

TEST(ProxyUpgradeTest, RefusedUpgradeReachesTheClientAndEndsTheConnection) {
    const std::string refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnope";
    EchoUpgradeUpstream upstream(refusal);
    ProxyUnderTest proxy;
    proxy.configure({{"default", upstream.url()}});
    ASSERT_FALSE(proxy.start());

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.sendRaw(kUpgradeRequest));
    EXPECT_EQ(readUntil(client, "nope"), refusal);
    EXPECT_TRUE(client.waitClosed(5s));
}

TEST(ProxyUpgradeTest, UnreachableUpstreamGetsTheErrorReply) {
    ProxyUnderTest proxy;
    proxy.configure({{"default", "http://127.0.0.1:" + std::to_string(freePort())}});
    ASSERT_FALSE(proxy.start());

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.sendRaw(kUpgradeRequest));
    const std::string reply = readUntil(client, "upstream_error");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
}


// Each tunnel holds a thread: past the bound, an upgrade is refused at once, and the upstream
// never hears of it; once a tunnel ends, its place is free again.
TEST(ProxyUpgradeTest, UpgradesPastTheBoundAreRefusedUntilATunnelEnds) {
    EchoUpgradeUpstream first;
    EchoUpgradeUpstream second;
    ProxyUnderTest proxy;
    proxy.configure({{"default", first.url()}, {"second", second.url()}});
    proxy.server().setClientLimits({.maxTunnels = 1});
    ASSERT_FALSE(proxy.start());
    const std::string toSecond = "GET /v1/realtime HTTP/1.1\r\nHost: proxy\r\nX-Zemtra-Upstream: second\r\n"
                                 "Upgrade: echo\r\nConnection: Upgrade\r\n\r\n";

    auto open = std::make_unique<HttpConnection>(proxy.port());
    ASSERT_TRUE(open->sendRaw(kUpgradeRequest));
    ASSERT_TRUE(readUntil(*open, "\r\n\r\n").starts_with("HTTP/1.1 101 "));

    HttpConnection refused(proxy.port());
    ASSERT_TRUE(refused.sendRaw(toSecond));
    EXPECT_TRUE(readUntil(refused, "\r\n\r\n").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(refused.waitClosed(5s));
    EXPECT_TRUE(proxy.waitForLog("upgrade refused with 503: 1 tunnels open"));
    EXPECT_EQ(second.head(), "") << "a refused upgrade reached the upstream";

    // The open tunnel still relays, and once its client leaves, another may start.
    ASSERT_TRUE(open->sendRaw("still"));
    EXPECT_EQ(readUntil(*open, "STILL"), "STILL");
    open.reset();
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!head.starts_with("HTTP/1.1 101 ") && std::chrono::steady_clock::now() < deadline) {
        HttpConnection again(proxy.port());
        ASSERT_TRUE(again.sendRaw(toSecond));
        head = readUntil(again, "\r\n\r\n");
        if (head.starts_with("HTTP/1.1 101 ")) {
            ASSERT_TRUE(again.sendRaw("next"));
            EXPECT_EQ(readUntil(again, "NEXT"), "NEXT");
        }
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
}

}  // namespace
}  // namespace zemtra::test
