// Clients that start a request and stop, or stop taking their reply, are let go on deadlines,
// shortened here; clients that are slow but keep going are served whole.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "support/one_connection_upstream.hpp"
#include "support/proxy_fixture.hpp"

namespace zemtra::test {
namespace {

using boost::asio::ip::tcp;

constexpr auto kDeadline = 400ms;
// Deadlines are checked once a second; a case waits for them this long at most.
constexpr auto kWithin = 5s;
constexpr const char* kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
// Sent by every stalled client, and never to be seen in the log.
constexpr const char* kSecret = "sk-never-logged";

ClientLimits shortLimits() {
    return {.requestHead = kDeadline, .bodyProgress = kDeadline, .sendProgress = kDeadline};
}

// Reply bytes without end, until writing fails: the one way to tell that the proxy let go of
// the transfer while it held the upstream back.
class EndlessUpstream {
public:
    std::string url() const { return upstream_.url(); }
    bool waitEnded(Timeout timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return ended_;
    }
    std::size_t written() const { return written_; }

private:
    void serve(tcp::socket& peer, const std::atomic<bool>& stopping) {
        boost::system::error_code ec;
        boost::asio::write(peer, boost::asio::buffer(std::string(
                                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")),
                           ec);
        const std::string block(64 * 1024, 'x');
        while (!ec && !stopping) written_ += boost::asio::write(peer, boost::asio::buffer(block), ec);
        if (!stopping) ended_ = true;
    }

    std::atomic<bool> ended_{false};
    std::atomic<std::size_t> written_{0};
    // Last: its thread ends before the counts it writes go.
    OneConnectionUpstream upstream_{
        [this](tcp::socket& peer, std::string, const std::atomic<bool>& stopping) { serve(peer, stopping); }};
};

class ProxyDeadlineTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        restartWith(shortLimits());
    }

    void restartWith(const ClientLimits& limits) {
        proxy.stop();
        proxy.server().setClientLimits(limits);
        ASSERT_FALSE(proxy.start());
    }

    std::size_t logged(std::string_view fragment) const {
        std::size_t count = 0;
        for (const auto& message : proxy.logMessages()) count += message.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }

    // The count once it reaches `atLeast`; log lines go out in batches, a moment after the fact.
    std::size_t loggedOnceAt(std::string_view fragment, std::size_t atLeast) const {
        const auto deadline = std::chrono::steady_clock::now() + kWithin;
        while (logged(fragment) < atLeast && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return logged(fragment);
    }

    // Once more than the deadlines' sweep later, no connection was let go twice.
    void expectLoggedInAll(std::string_view fragment, std::size_t count) const {
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(logged(fragment), count) << fragment;
    }

    void expectNothingLoggedOf(std::string_view secret) const {
        for (const auto& message : proxy.logMessages()) EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
};

std::string secretHeader() { return std::string("Authorization: Bearer ") + kSecret + "\r\n"; }

TEST_F(ProxyDeadlineTest, HeadNotFinishedInTimeGets408AndIsClosed) {
    struct Case {
        const char* name;
        std::string begun;
        bool trickles;  // keeps sending a byte of one more header line, never ending the head
    };
    const std::vector<Case> cases = {
        {"stops half-way", "GET /health HTTP/1.1\r\nHost: x\r\n" + secretHeader(), false},
        {"trickles without end", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + secretHeader() + "X-Pad: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = logged("request head unfinished");
        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.sendRaw(c.begun));
        std::string received;
        const auto give_up = std::chrono::steady_clock::now() + kWithin;
        while (received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            if (c.trickles) (void)client.sendRaw("a");
            received += client.readRaw(100ms);
        }
        EXPECT_TRUE(received.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << received;
        EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
        EXPECT_TRUE(client.waitClosed(kWithin));
        EXPECT_EQ(loggedOnceAt("request head unfinished", before + 1), before + 1);
    }
    expectLoggedInAll("request head unfinished", cases.size());
    expectNothingLoggedOf(kSecret);
    EXPECT_EQ(send({.method = "GET", .target = "/v1/models"}).status, 200);
}

TEST_F(ProxyDeadlineTest, StalledBodyIsClosedWithoutReply) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;  // all the client may receive
        bool reachesUpstream;
    };
    const std::string length = "Content-Length: 1000\r\n";
    const std::vector<Case> cases = {
        {"streamed through", "POST /v1/files HTTP/1.1\r\nHost: x\r\n" + secretHeader() + length + "\r\n12345", "", true},
        {"streamed chunked", "POST /v1/files HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + secretHeader() +
                                 "\r\n5\r\n12345\r\n",
         "", true},
        {"held whole for the chat stage",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + secretHeader() + length + "\r\n{\"mod", "", false},
        {"told to go on first",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + secretHeader() + length + "\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n", false},
    };
    defaultUpstream.setReply(Reply::text(200, "read").header("Connection", "close"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = logged("no request body byte");
        const std::size_t closedBefore = defaultUpstream.peerClosedCount();
        const std::size_t requestsBefore = defaultUpstream.requestCount();
        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.sendRaw(c.sent));
        const auto started = std::chrono::steady_clock::now();
        const std::string received = client.readRaw(kWithin);
        EXPECT_TRUE(client.waitClosed(1s)) << "still open " << kWithin.count() << " s after the body stalled";
        EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
        EXPECT_EQ(received, c.answer);
        EXPECT_EQ(loggedOnceAt("no request body byte", before + 1), before + 1);
        if (c.reachesUpstream) {
            // The upstream had the request begun, and saw it cut, not completed.
            EXPECT_TRUE(defaultUpstream.waitForPeerClosed(closedBefore + 1, kWithin));
        }
        EXPECT_EQ(defaultUpstream.requestCount(), requestsBefore) << "a cut body reached the upstream as a request";
    }
    expectLoggedInAll("no request body byte", cases.size());
    expectNothingLoggedOf(kSecret);
}

TEST_F(ProxyDeadlineTest, SlowClientThatKeepsSendingIsServedWhole) {
    struct Case {
        const char* name;
        std::string target;
    };
    const std::vector<Case> cases = {{"streamed through", "/v1/files"}, {"held whole", "/v1/chat/completions"}};
    // Each piece comes well within the deadline; all of them take several deadlines.
    const auto pause = kDeadline / 4;
    const int pieces = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaultUpstream.setReply(Reply::text(200, "got it").header("Connection", "close"));
        std::string body = kChatBody;
        body.resize(pieces * 8, ' ');
        const std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        HttpConnection client(proxy.port());
        // The head itself comes slowly too, within its own deadline.
        for (std::size_t at = 0; at < head.size(); at += head.size() / 3 + 1) {
            ASSERT_TRUE(client.sendRaw(head.substr(at, head.size() / 3 + 1)));
            std::this_thread::sleep_for(pause);
        }
        for (int i = 0; i < pieces; ++i) {
            ASSERT_TRUE(client.sendRaw(body.substr(static_cast<std::size_t>(i) * 8, 8))) << client.error();
            std::this_thread::sleep_for(pause);
        }
        ASSERT_TRUE(client.readToEnd(kWithin)) << client.error();
        EXPECT_EQ(client.response().status, 200);
        EXPECT_EQ(client.response().body, "got it");
        const auto requests = defaultUpstream.requests();
        ASSERT_FALSE(requests.empty());
        if (c.target == "/v1/files") {
            EXPECT_EQ(requests.back().body, body);
        } else {
            EXPECT_NE(requests.back().body.find("\"content\":\"hi\""), std::string::npos) << requests.back().body;
        }
    }
    EXPECT_EQ(logged("no request body byte") + logged("request head unfinished"), 0u);
}

TEST_F(ProxyDeadlineTest, ClientThatStopsReadingIsDroppedAndItsUpstreamTransferEnds) {
    EndlessUpstream endless;
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["endless"] = endless.url();
    proxy.setUpstreams(upstreams);

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.send({.method = "GET", .target = "/endless/v1/stream"}));
    ASSERT_TRUE(client.readHead(kWithin)) << client.error();
    // From here on the client takes nothing: its buffers fill, then the proxy's, then the
    // upstream's.
    EXPECT_TRUE(proxy.waitForLog("took no reply byte", 30s));
    EXPECT_TRUE(endless.waitEnded(kWithin)) << endless.written() << " bytes written and still writing";
    EXPECT_TRUE(client.waitClosed(30s));
    expectLoggedInAll("took no reply byte", 1);
    EXPECT_EQ(send({.method = "GET", .target = "/v1/models"}).status, 200);
}

// Stalled connections hold a descriptor each until their deadline, and nothing else: a normal
// request is served beside them, and each is let go at its time.
TEST_F(ProxyDeadlineTest, HundredsOfStalledClientsDoNotHoldUpOthers) {
    constexpr int kStalled = 500;
    ClientLimits limits = shortLimits();
    limits.requestHead = limits.bodyProgress = 5s;  // long enough to hold all of them at once
    restartWith(limits);

    std::vector<std::unique_ptr<HttpConnection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        auto client = std::make_unique<HttpConnection>(proxy.port());
        const bool sent = i % 2 == 0 ? client->sendRaw("GET /v1/models HTTP/1.1\r\nHost: x\r\n")
                                     : client->sendRaw("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                                       "Content-Length: 67108864\r\n\r\n0123456789");
        ASSERT_TRUE(sent) << i << ": " << client->error();
        stalled.push_back(std::move(client));
    }
    const HttpResponse reply = send({.method = "GET", .target = "/v1/models"}, 2s);
    EXPECT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.status, 200);

    int closed = 0;
    for (auto& client : stalled) closed += client->waitClosed(15s) ? 1 : 0;
    EXPECT_EQ(closed, kStalled);
    expectLoggedInAll("request head unfinished", kStalled / 2);
    expectLoggedInAll("no request body byte", kStalled / 2);
}

}  // namespace
}  // namespace zemtra::test
