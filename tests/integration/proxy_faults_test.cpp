// The real proxy against upstreams and clients that misbehave: refusing, silent, cut off or
// garbled upstreams, clients that walk away mid-stream, and Start/Stop racing with traffic.
// Every case ends by showing that the proxy still serves and that nothing it started (threads,
// sockets) outlives the case.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_resources.hpp"
#include "support/proxy_fixture.hpp"

namespace zemtra::test {
namespace {

// The one knob for slow builds: ThreadSanitizer makes every connection cost many times more, so
// its build opens fewer of them in the load cases, with the same assertions.
#if defined(__SANITIZE_THREAD__)
constexpr int kLoadScale = 2;
#else
constexpr int kLoadScale = 1;
#endif
constexpr int kAbandonedStreams = 1000 / kLoadScale;
constexpr int kClientsPerBatch = 50;

constexpr const char* kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kFirstEvent = "data: {\"n\":1}\n\n";

// A plain reply that also ends its upstream connection, so no idle upstream connection keeps
// a mock thread alive after the case.
Reply closingText(std::string body) { return Reply::text(200, std::move(body)).header("Connection", "close"); }

// A stream that sends its first event, then a comment line at every interval, for longer than
// any case holds it. The mock notices within two intervals that the proxy let go of it: its
// next write fails.
Reply endlessStream(std::chrono::milliseconds interval = 50ms) {
    Reply reply = Reply::stream().chunk(kFirstEvent);
    for (auto spent = 0ms; spent < 20s; spent += interval) reply.pause(interval).chunk(": beat\n\n");
    return reply;
}

// Alternately a plain GET and a chat request, which passes the chat stage and its writers.
HttpRequest clientRequest(int i) {
    if (i % 2 == 0) return {.method = "GET", .target = "/v1/models"};
    return {.method = "POST", .target = "/v1/chat/completions", .body = kChatBody};
}

// Reads the reply to its end; false when it broke off. A connection closed before its first
// byte counts as broken off, though HttpConnection reads it as an empty reply without a single
// header; the proxy always sends framing headers.
bool readWhole(HttpConnection& client, Timeout timeout = 5s) {
    return client.readToEnd(timeout) && !client.response().headers.empty();
}

// Checks that the reply is the 502 upstream error reply naming `upstream`, and returns the
// error text it carries.
std::optional<std::string> upstreamErrorText(const HttpResponse& reply, const std::string& upstream) {
    EXPECT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const std::string head = R"({"error":{"message":"Zemtra-proxy: upstream \")" + upstream + R"(\" unreachable ()";
    const std::string tail = R"x()","type":"upstream_error"}})x";
    const std::string& body = reply.body;
    if (body.size() < head.size() + tail.size() || !body.starts_with(head) || !body.ends_with(tail)) {
        ADD_FAILURE() << "not the upstream error reply: " << body;
        return std::nullopt;
    }
    return body.substr(head.size(), body.size() - head.size() - tail.size());
}

// Runs `work` on a thread of its own and waits for it. Should it not end within the limit,
// the binary ends here: the work holds references into the test, which cannot go on.
void mustEndWithin(std::chrono::seconds limit, const char* what, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    if (ended.wait_for(limit) == std::future_status::ready) return;
    std::cerr << what << " did not end within " << limit.count() << " s: a hang; stopping here\n";
    std::abort();
}

class ProxyFaultTest : public ProxyTest {
protected:
    void SetUp() override {
        defaultUpstream.setReply(closingText("default ok"));
        localUpstream.setReply(closingText("local ok"));
        proxy.configure(fixtureUpstreams());
        // One run first, so whatever the first start and the first transfer set up once per
        // process is already in the baseline; it is taken once that run's threads are gone.
        const ProcessResources fresh = currentResources();
        ASSERT_FALSE(proxy.start());
        expectServes();
        proxy.stop();
        stopped_ = settleTo(ProcessResources::threadsAtMost(fresh.threads), 5s);

        const Error error = proxy.server().Start();
        ASSERT_FALSE(error) << error.message();
        running_ = currentResources();
    }

    // A normal request gets its normal reply.
    void expectServes() {
        const HttpResponse reply = send({.method = "GET", .target = "/v1/models"});
        EXPECT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "default ok");
    }

    // The proxy serves on, and the case left nothing behind: no thread while it runs (no
    // connection thread waits on anything), and no thread or descriptor once it stops and
    // its connection pool is gone.
    void expectServesAndLeavesNothing() {
        ASSERT_TRUE(proxy.server().Running());
        expectServes();
        // Idle pooled upstream sessions keep descriptors while the proxy runs; only its threads
        // can be held to the baseline then.
        const ProcessResources running = settleTo(ProcessResources::threadsAtMost(running_.threads), 10s);
        EXPECT_LE(running.threads, running_.threads) << "running: " << running << "; before the case: " << running_;
        proxy.stop();
        const ProcessResources stopped = settleTo(stopped_, 10s);
        EXPECT_TRUE(stopped.within(stopped_)) << "stopped: " << stopped << "; before the case: " << stopped_;
    }

    ProcessResources stopped_;
    ProcessResources running_;
};

// ---------------------------------------------------------------------------
// An upstream that refuses connections

TEST_F(ProxyFaultTest, RefusingUpstreamGetsTheErrorReplyAndTheConnectionStaysUsable) {
    const std::string down = "http://127.0.0.1:" + std::to_string(freePort());
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["down"] = down;
    proxy.setUpstreams(upstreams);

    struct Case {
        const char* what;
        HttpRequest request;
    };
    const std::string bigBody(256 * 1024, 'x');
    const std::vector<Case> cases = {
        {"GET by path", {.method = "GET", .target = "/down/v1/models"}},
        {"GET by header", {.method = "GET", .target = "/v1/models", .headers = {{"X-Zemtra-Upstream", "down"}}}},
        {"chat request", {.method = "POST", .target = "/down/v1/chat/completions", .body = kChatBody}},
        {"streamed body never read", {.method = "POST", .target = "/down/v1/embeddings", .body = bigBody}},
        {"chunked body never read",
         {.method = "POST", .target = "/down/v1/embeddings", .body = bigBody, .chunked = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpConnection client(proxy.port());
        const HttpResponse reply = client.exchange(c.request);
        const auto text = upstreamErrorText(reply, "down");
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->empty());
        EXPECT_TRUE(proxy.waitForLog("upstream down: " + *text)) << "no log line for " << *text;

        // Unless the proxy announced the end, the connection carries the next request.
        if (reply.header("Connection") == "close") {
            EXPECT_TRUE(client.waitClosed(5s));
            continue;
        }
        const HttpResponse next = client.exchange({.method = "GET", .target = "/v1/models"});
        EXPECT_TRUE(next.ok()) << next.error;
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "default ok");
    }
    expectServesAndLeavesNothing();
}

// ---------------------------------------------------------------------------
// An upstream that accepts and never answers

TEST_F(ProxyFaultTest, SilentUpstreamHoldsUpOnlyItsOwnRequestsUntilStop) {
    localUpstream.setReply(Reply::never());
    constexpr int kHanging = 8;
    std::vector<std::unique_ptr<HttpConnection>> hanging;
    for (int i = 0; i < kHanging; ++i) {
        auto client = std::make_unique<HttpConnection>(proxy.port());
        HttpRequest request = clientRequest(i);
        request.target = "/local" + request.target;
        ASSERT_TRUE(client->send(request)) << client->error();
        hanging.push_back(std::move(client));
    }
    ASSERT_TRUE(localUpstream.waitForRequests(kHanging, 10s));

    // Requests to the other upstream, and /health, go through meanwhile, many at once.
    constexpr int kOthers = 16;
    std::vector<HttpResponse> others(kOthers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOthers; ++i) {
        threads.emplace_back([&, i] {
            others[i] = i == 0 ? send({.method = "GET", .target = "/health"}, 5s) : send(clientRequest(i), 5s);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kOthers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(others[i].ok()) << others[i].error;
        EXPECT_EQ(others[i].status, 200);
    }
    for (auto& client : hanging) EXPECT_FALSE(client->readHead(10ms)) << "a silent upstream answered";

    proxy.stop();
    for (auto& client : hanging) {
        EXPECT_TRUE(client->waitClosed(5s)) << "a request outlived Stop";
        EXPECT_FALSE(client->complete());
    }
    EXPECT_TRUE(localUpstream.waitForPeerClosed(kHanging, 5s))
        << localUpstream.peerClosedCount() << " of " << kHanging << " upstream connections let go";
    hanging.clear();

    const Error error = proxy.server().Start();
    ASSERT_FALSE(error) << error.message();
    expectServesAndLeavesNothing();
}

// ---------------------------------------------------------------------------
// Upstream replies that break off or come garbled

TEST_F(ProxyFaultTest, UpstreamClosingMidReplyCutsTheClientsReply) {
    struct Case {
        const char* what;
        HttpRequest request;
        Reply reply;
        std::string before;  // body bytes the client gets before the cut
    };
    const std::vector<Case> cases = {
        {"stream after an event", clientRequest(0), Reply::stream().chunk(kFirstEvent).closeConnection(), kFirstEvent},
        {"chat stream after an event", clientRequest(1), Reply::stream().chunk(kFirstEvent).closeConnection(),
         kFirstEvent},
        {"stream right after its head", clientRequest(0), Reply::stream().closeConnection(), ""},
        {"declared length not reached", clientRequest(0),
         Reply::text(200, "partial").header("Content-Length", "1000").closeConnection(), "partial"},
        {"chat reply with its length not reached", clientRequest(1),
         Reply::json(200, R"({"choices":[)").header("Content-Length", "500").closeConnection(), R"({"choices":[)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(c.reply);
        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        EXPECT_FALSE(readWhole(client)) << "a cut reply ended cleanly";
        // A head with no body bytes after it may go down with the cut.
        const HttpResponse seen = client.response();
        if (!c.before.empty() || !seen.headers.empty()) {
            EXPECT_EQ(seen.status, 200);
            EXPECT_EQ(seen.body, c.before);
        }
        EXPECT_TRUE(client.waitClosed(5s));
    }
    defaultUpstream.setReply(closingText("default ok"));
    expectServesAndLeavesNothing();
}

// Bad bytes inside a head (NUL, bare CR, a line without a colon, a head cut off) are the
// subject of proxy_bad_input_test; these are the framing and protocol faults around them.
TEST_F(ProxyFaultTest, GarbledUpstreamHeadGetsTheErrorReplyOrACutNeverGarbage) {
    enum class Expect {
        ErrorReply,  // no usable head came: the 502 error reply
        Whole,       // a valid reply after all: it arrives whole
        Any,         // a well-formed reply of any status, or a cut
    };
    struct Case {
        const char* what;
        std::string bytes;  // sent as they are, then the upstream closes
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"nothing at all", "", Expect::ErrorReply},
        {"not HTTP", "garbage\r\n\r\n", Expect::ErrorReply},
        {"status line cut off", "HTTP/1.1 20", Expect::ErrorReply},
        {"interim reply only", "HTTP/1.1 100 Continue\r\n\r\n", Expect::ErrorReply},
        {"unknown status", "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", Expect::Any},
        {"control byte in a header name", "HTTP/1.1 200 OK\r\nX\x01Y: z\r\nContent-Length: 2\r\n\r\nok", Expect::Any},
        {"control byte in a header value", "HTTP/1.1 200 OK\r\nX-A: a\x7f\x02\r\nContent-Length: 2\r\n\r\nok",
         Expect::Any},
        {"obsolete folded header", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok", Expect::Any},
        {"oversized head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'b') + "\r\n\r\nok",
         Expect::Any},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nok", Expect::Any},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nok",
         Expect::Any},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", Expect::Any},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n", Expect::Any},
        {"body longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
         Expect::Any},
        {"body until the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", Expect::Whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(Reply::rawBytes(c.bytes));
        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.send({.method = "GET", .target = "/v1/models"}));
        const bool whole = readWhole(client);
        const HttpResponse reply = client.response();
        if (!whole) {
            // Bytes the client cannot parse would mean the proxy passed the garbage on.
            EXPECT_FALSE(reply.error.starts_with("bad reply")) << reply.error;
            EXPECT_NE(reply.error, "timed out") << "the reply neither ended nor broke off";
        }
        switch (c.expect) {
            case Expect::ErrorReply:
                EXPECT_TRUE(whole) << reply.error;
                EXPECT_TRUE(upstreamErrorText(reply, "default"));
                break;
            case Expect::Whole:
                EXPECT_TRUE(whole) << reply.error;
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.body, "all of it");
                break;
            case Expect::Any:
                if (whole && reply.status == 502) {
                    EXPECT_TRUE(upstreamErrorText(reply, "default"));
                }
                break;
        }
    }
    defaultUpstream.setReply(closingText("default ok"));
    expectServesAndLeavesNothing();
}

// The error reply ends the exchange while the client still sends a body nobody will read:
// the proxy takes the rest for a while, so the reply survives, but not for ever.
TEST_F(ProxyFaultTest, ClientSendingABodyWithoutEndIsCutAfterItsReply) {
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["down"] = "http://127.0.0.1:" + std::to_string(freePort());
    proxy.setUpstreams(upstreams);

    {
        HttpConnection client(proxy.port());
        const std::string piece(64 * 1024, 'x');
        ASSERT_TRUE(client.sendRaw(
            "POST /down/v1/files HTTP/1.1\r\nHost: zemtra\r\nContent-Length: 100000000000\r\n\r\n" + piece))
            << client.error();
        ASSERT_TRUE(client.readToEnd(10s)) << client.error();
        EXPECT_TRUE(upstreamErrorText(client.response(), "down"));

        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() < deadline) cut = !client.sendRaw(piece);
        EXPECT_TRUE(cut) << "the proxy took the endless body for 30 s";
    }
    expectServesAndLeavesNothing();
}

TEST_F(ProxyFaultTest, ClientIdleBetweenRequestsIsClosedButNeverMidRequestOrReply) {
    proxy.stop();
    proxy.server().setClientLimits({.idle = 500ms});
    ASSERT_FALSE(proxy.server().Start());
    const auto slow = std::make_shared<Gate>();
    defaultUpstream.setHandler([slow](const ReceivedRequest& request) {
        if (request.target == "/v1/slow") {
            return Reply::stream().header("Connection", "close").chunk("a").waitFor(slow).chunk("b");
        }
        return closingText("default ok");
    });

    {
        HttpConnection afterReply(proxy.port());  // kept alive after one request
        ASSERT_EQ(afterReply.exchange({.method = "GET", .target = "/v1/models"}).status, 200);
        HttpConnection silent(proxy.port());  // never sends a byte
        HttpConnection midHead(proxy.port());  // the head begun, not ended
        ASSERT_TRUE(midHead.sendRaw("GET /v1/models HTTP/1.1\r\nHost: zemtra\r\n"));
        HttpConnection midReply(proxy.port());  // a reply that waits longer than the time-out
        ASSERT_TRUE(midReply.send({.method = "GET", .target = "/v1/slow"}));
        ASSERT_TRUE(midReply.readBodyUntil("a", 5s)) << midReply.error();

        EXPECT_TRUE(afterReply.waitClosed(5s)) << "an idle keep-alive connection stayed open";
        EXPECT_TRUE(silent.waitClosed(5s)) << "a connection that never sent a request stayed open";
        // Both stayed open all along: the rest of the request and of the reply still pass.
        slow->open();
        ASSERT_TRUE(midReply.readToEnd(5s)) << midReply.error();
        EXPECT_EQ(midReply.response().body, "ab");
        ASSERT_TRUE(midHead.sendRaw("\r\n"));
        ASSERT_TRUE(midHead.readToEnd(5s)) << midHead.error();
        EXPECT_EQ(midHead.response().status, 200);
        // Then idle in turn, each is closed.
        EXPECT_TRUE(midReply.waitClosed(5s));
        EXPECT_TRUE(midHead.waitClosed(5s));
    }
    expectServesAndLeavesNothing();
}

// ---------------------------------------------------------------------------
// Clients that go away

using Clients = std::vector<std::unique_ptr<HttpConnection>>;

// Opens `count` client connections, kClientsPerBatch at a time. Each batch sends its requests,
// waits until `ready` says how many of them got as far as the case needs, and closes them all;
// then `letGo(sent so far)` checks the upstream side. Returns the total `ready` counted.
int walkAway(std::uint16_t port, int count, const std::function<int(Clients&, int sent)>& ready,
             const std::function<void(int sent)>& letGo) {
    int reached = 0;
    for (int sent = 0; sent < count;) {
        Clients batch;
        for (int i = 0; i < kClientsPerBatch && sent < count; ++i, ++sent) {
            auto client = std::make_unique<HttpConnection>(port);
            if (client->send(clientRequest(sent))) batch.push_back(std::move(client));
        }
        reached += ready(batch, sent);
        batch.clear();
        letGo(sent);
    }
    return reached;
}

TEST_F(ProxyFaultTest, ClientGoingAwayMidStreamAbandonsTheUpstreamTransfer) {
    defaultUpstream.setReply(endlessStream());
    const std::size_t closedBefore = defaultUpstream.peerClosedCount();
    bool letGo = true;
    const int reached = walkAway(
        proxy.port(), kAbandonedStreams,
        [](Clients& batch, int) {
            int streaming = 0;
            for (auto& client : batch) streaming += client->readBodyUntil(kFirstEvent, 10s) ? 1 : 0;
            return streaming;
        },
        [&](int sent) {
            // The batch's upstream transfers end before the next batch starts.
            if (letGo) letGo = defaultUpstream.waitForPeerClosed(closedBefore + static_cast<std::size_t>(sent), 10s);
        });
    EXPECT_EQ(reached, kAbandonedStreams) << "streams that never showed their first event";
    EXPECT_TRUE(letGo) << defaultUpstream.peerClosedCount() - closedBefore << " of " << kAbandonedStreams
                       << " upstream transfers abandoned";

    defaultUpstream.setReply(closingText("default ok"));
    expectServesAndLeavesNothing();
}

TEST_F(ProxyFaultTest, ClientGoingAwayBeforeTheReplyHeadAbandonsTheUpstreamRequest) {
    defaultUpstream.setReply(Reply::never());
    const int count = kAbandonedStreams / 10;
    const std::size_t closedBefore = defaultUpstream.peerClosedCount();
    const std::size_t requestsBefore = defaultUpstream.requestCount();
    bool letGo = true;
    const int reached = walkAway(
        proxy.port(), count,
        [&](Clients& batch, int sent) {
            // The whole batch waits upstream before its clients leave.
            const bool arrived = defaultUpstream.waitForRequests(requestsBefore + static_cast<std::size_t>(sent), 10s);
            return arrived ? static_cast<int>(batch.size()) : 0;
        },
        [&](int sent) {
            if (letGo) letGo = defaultUpstream.waitForPeerClosed(closedBefore + static_cast<std::size_t>(sent), 10s);
        });
    EXPECT_EQ(reached, count);
    EXPECT_TRUE(letGo) << defaultUpstream.peerClosedCount() - closedBefore << " of " << count
                       << " upstream requests abandoned";

    defaultUpstream.setReply(closingText("default ok"));
    expectServesAndLeavesNothing();
}

// ---------------------------------------------------------------------------
// Stop and start under load

TEST_F(ProxyFaultTest, StopEndsEveryLiveStreamAtOnce) {
    constexpr int kStreams = 100;
    defaultUpstream.setReply(endlessStream());
    const std::size_t closedBefore = defaultUpstream.peerClosedCount();
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < kStreams; ++i) {
        auto client = std::make_unique<HttpConnection>(proxy.port());
        ASSERT_TRUE(client->send(clientRequest(i))) << client->error();
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) ASSERT_TRUE(client->readBodyUntil(kFirstEvent, 10s)) << client->error();

    mustEndWithin(10s, "Stop with live streams", [&] { proxy.stop(); });
    int ended = 0;
    for (auto& client : clients) {
        if (client->waitClosed(5s) && !client->complete()) ++ended;
    }
    EXPECT_EQ(ended, kStreams) << "streams that outlived Stop or ended cleanly";
    EXPECT_TRUE(defaultUpstream.waitForPeerClosed(closedBefore + kStreams, 10s))
        << defaultUpstream.peerClosedCount() - closedBefore << " of " << kStreams << " upstream transfers abandoned";
    clients.clear();

    defaultUpstream.setReply(closingText("default ok"));
    const Error error = proxy.server().Start();
    ASSERT_FALSE(error) << error.message();
    expectServesAndLeavesNothing();
}

TEST_F(ProxyFaultTest, StartStopAndRestartRaceWithTrafficWithoutHarm) {
    // Quick replies from one upstream, short streams from the other, so that many a stop
    // lands in the middle of a stream.
    const std::string streamed = std::string(kFirstEvent) + "data: [DONE]\n\n";
    defaultUpstream.setReply(
        Reply::stream().header("Connection", "close").chunk(kFirstEvent).pause(5ms).chunk("data: [DONE]\n\n"));
    Server& server = proxy.server();
    const std::uint16_t port = proxy.port();
    constexpr int kControllers = 3;
    constexpr int kClients = 4;
    const int kOperations = 100 / kLoadScale;

    std::atomic<bool> controlling{true};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};

    auto storm = [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < kControllers; ++c) {
            threads.emplace_back([&, c] {
                std::minstd_rand random(static_cast<unsigned>(c + 1));
                for (int i = 0; i < kOperations; ++i) {
                    // Up or down for a while, time for some requests to pass.
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
                    // A start may fail while another thread's stop still holds the port.
                    switch (random() % 4) {
                        case 0: (void)server.Start(); break;
                        case 1: server.Stop(); break;
                        case 2: (void)server.Restart(); break;
                        default: (void)server.Snapshot(); (void)server.Addr(); (void)server.Running(); break;
                    }
                }
            });
        }
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int i = 0; controlling; ++i) {
                    // Refused while stopped, cut by a stop; a whole reply must be the right one.
                    HttpRequest request = clientRequest(c + i);
                    const bool quick = i % 2 == 0;
                    if (quick) request.target = "/local" + request.target;
                    HttpConnection client(port);
                    if (!client.send(request) || !readWhole(client)) continue;
                    const HttpResponse reply = client.response();
                    if (reply.status == 200 && reply.body == (quick ? std::string("local ok") : streamed)) {
                        ++served;
                    } else {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        controlling = false;
        for (auto& client : clients) client.join();
    };
    mustEndWithin(90s, "Start, Stop and Restart racing with requests", storm);

    EXPECT_EQ(wrong, 0) << "whole replies that were not the upstream's";
    EXPECT_GT(served, 0) << "no request got through while the server was up";

    const Error error = server.Start();
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Addr(), "127.0.0.1:" + std::to_string(port));
    defaultUpstream.setReply(closingText("default ok"));
    expectServesAndLeavesNothing();
}

// Once Stop has cleared the server, the port is free again: a Start from another thread that
// finds the server stopped listens, as a Start after Stop on one thread does.
TEST_F(ProxyFaultTest, StartFromAnotherThreadAfterStopListens) {
    Server& server = proxy.server();
    const int kRounds = 100 / kLoadScale;
    std::vector<std::string> errors;
    for (int i = 0; i < kRounds; ++i) {
        if (!server.Running()) {
            ASSERT_FALSE(server.Start());
        }
        std::thread stopper([&] { server.Stop(); });
        while (server.Running()) std::this_thread::yield();
        const Error error = server.Start();
        stopper.join();
        if (error) errors.push_back(error.message());
    }
    EXPECT_TRUE(errors.empty()) << errors.size() << " of " << kRounds << " starts failed, the first with: "
                                << errors.front();

    if (!server.Running()) {
        ASSERT_FALSE(server.Start());
    }
    expectServesAndLeavesNothing();
}

}  // namespace
}  // namespace zemtra::test
