// Summary requests that hang: the conversation waiting on one holds up nothing but its own
// later requests, and a request whose client is gone ends as soon as its summary does.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_resources.hpp"
#include "support/proxy_fixture.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra::test {
namespace {

constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
// The last 7 (keepLast + 1, the tail pruning protects) stay; the older 6 cross the threshold below.
constexpr int kLongConversation = 13;

// A system message, then turns that carry the tag: each tag makes a conversation of its own,
// and its summary request can be told apart by the tag in the text to summarise.
std::string chatBody(const std::string& tag, int size) {
    std::string body = R"({"model":"m","messages":[{"role":"system","content":"Answer briefly."})";
    for (int i = 1; i < size; ++i) {
        const std::string n = std::to_string(i);
        body += i % 2 == 1 ? R"(,{"role":"user","content":"u)" + n + " " + tag + R"(: what does part)" + n + R"( do?"})"
                           : R"(,{"role":"assistant","content":"a)" + n + R"(: part)" + n + R"( reads the settings."})";
    }
    return body + "]}";
}

// Summary requests go to the chat path too; the canonical body gives them away by its first member.
bool isSummaryRequest(const ReceivedRequest& request) {
    return request.body.starts_with(R"({"chat_template_kwargs":)");
}

bool mentions(const ReceivedRequest& request, const std::string& tag) {
    return request.body.find(tag) != std::string::npos;
}

std::string summaryReply(const std::string& text) {
    return R"({"choices":[{"message":{"content":")" + text + R"("}}]})";
}

// Replies end their upstream connections, so that no idle one keeps a mock thread alive.
Reply closing(Reply reply) { return reply.header("Connection", "close"); }

// A summary reply held at the gate until the test opens it.
Reply heldSummary(std::shared_ptr<Gate> gate, const std::string& text) {
    Reply reply = closing(Reply::json(200, ""));
    reply.body = {std::move(gate), summaryReply(text)};
    return reply;
}

class ChatFaultTest : public ProxyTest {
protected:
    void SetUp() override {
        proxy.configure(fixtureUpstreams());
        const ProcessResources fresh = currentResources();
        ASSERT_FALSE(proxy.start());
        applyCompression(proxy);
        answer({});
        localUpstream.setReply(closing(Reply::text(200, "local ok")));
        warmSummaryClient();

        // The baseline is taken once the threads of this first run are gone.
        proxy.stop();
        stopped_ = settleTo(ProcessResources::threadsAtMost(fresh.threads), 5s);
        const Error error = proxy.server().Start();
        ASSERT_FALSE(error) << error.message();
        running_ = currentResources();
    }

    void applyCompression(ProxyUnderTest& target) const {
        Config config;
        config.Host = "127.0.0.1";
        config.Port = target.port();
        config.Upstreams = fixtureUpstreams();
        config.CompressThreshold = 40;  // a dozen short messages cross it
        config.CompressEvery = 3;
        target.server().Apply(config);
    }

    // The default upstream answers chat requests at once, and summary requests of a held tag
    // at its gate, all others at once.
    struct Hold {
        std::string tag;
        std::shared_ptr<Gate> gate;
    };
    void answer(Hold hold) {
        defaultUpstream.setHandler([hold](const ReceivedRequest& request) {
            if (!isSummaryRequest(request)) return closing(Reply::json(200, kChatReply));
            if (hold.gate && mentions(request, hold.tag)) return heldSummary(hold.gate, "S-" + hold.tag);
            return closing(Reply::json(200, summaryReply("S-other")));
        });
    }

    // Finished summary requests leave their transfer handles with the summarizer for reuse,
    // for the life of the process. Two summaries at once, as the cases make, leave the two
    // handles the baseline then holds.
    void warmSummaryClient() {
        auto gate = std::make_shared<Gate>();
        MockUpstream summaries;
        summaries.setReply(heldSummary(gate, "warm"));
        const UpstreamUrl upstream{"http", "127.0.0.1:" + std::to_string(summaries.port())};
        std::vector<std::thread> requests;
        for (int i = 0; i < 2; ++i) {
            requests.emplace_back([&] { (void)summarizeViaUpstream(upstream, kChatPath, "m", "text", 2000, "", {}); });
        }
        EXPECT_TRUE(summaries.waitForRequests(2, 10s));
        gate->open();
        for (auto& request : requests) request.join();
    }

    std::string tag() const {
        static std::atomic<int> next{0};
        // Closed at both ends, so that no tag is found inside another.
        return "#" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(next++) + "#";
    }

    HttpRequest chat(const std::string& tag, int size) const {
        return {.method = "POST", .target = kChatPath, .body = chatBody(tag, size)};
    }

    std::size_t countRequests(const std::function<bool(const ReceivedRequest&)>& which) const {
        std::size_t n = 0;
        for (const auto& request : defaultUpstream.requests()) n += which(request) ? 1 : 0;
        return n;
    }

    bool waitForRequest(const std::function<bool(const ReceivedRequest&)>& which, Timeout timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (countRequests(which) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    int routedChatRequests() const {
        const std::string routed = std::string("POST ") + kChatPath + " -> ";
        int n = 0;
        for (const auto& message : proxy.logMessages()) n += message.starts_with(routed) ? 1 : 0;
        return n;
    }

    // The proxy serves on; no thread of the case is left while it runs, and no thread or
    // descriptor once it stops and its connection pool is gone.
    void expectServesAndLeavesNothing() {
        ASSERT_TRUE(proxy.server().Running());
        const HttpResponse reply = send(chat(tag(), 3));
        EXPECT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.body, kChatReply);
        expectThreadsBack();
        proxy.stop();
        const ProcessResources stopped = settleTo(stopped_, 10s);
        EXPECT_TRUE(stopped.within(stopped_)) << "stopped: " << stopped << "; before the case: " << stopped_;
    }

    void expectThreadsBack() {
        // Idle pooled upstream sessions keep descriptors while the proxy runs.
        const ProcessResources running = settleTo(ProcessResources::threadsAtMost(running_.threads), 10s);
        EXPECT_LE(running.threads, running_.threads) << "running: " << running << "; before the case: " << running_;
    }

    ProcessResources stopped_;
    ProcessResources running_;
};

TEST_F(ChatFaultTest, HeldSummaryHoldsUpOnlyLaterRequestsOfItsOwnConversation) {
    const std::string held = tag();
    auto gate = std::make_shared<Gate>();
    answer({held, gate});
    auto heldSummaryRequest = [&](const ReceivedRequest& r) { return isSummaryRequest(r) && mentions(r, held); };
    auto heldChatRequest = [&](const ReceivedRequest& r) { return !isSummaryRequest(r) && mentions(r, held); };

    std::future<HttpResponse> first = std::async(std::launch::async, [&] { return send(chat(held, kLongConversation)); });
    ASSERT_TRUE(waitForRequest(heldSummaryRequest)) << "no summary request for the first request";
    // One message more: the same conversation, within the summary it waits for.
    std::future<HttpResponse> second =
        std::async(std::launch::async, [&] { return send(chat(held, kLongConversation + 1)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (routedChatRequests() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(routedChatRequests(), 2) << "the second request never reached the proxy";

    // Meanwhile everything else goes through: another conversation with a summary of its
    // own, a conversation too short for one, a request that is not a chat, /health.
    const std::string other = tag();
    struct Case {
        const char* what;
        HttpRequest request;
        std::optional<std::string> compressed;
        std::string forwardedPart;  // in the forwarded body, when not empty
    };
    const std::vector<Case> cases = {
        {"another long conversation", chat(other, kLongConversation), "6", "S-other"},
        {"a short conversation", chat(tag(), 3), std::nullopt, ""},
        {"not a chat", {.method = "GET", .target = "/local/v1/models"}, std::nullopt, ""},
        {"health", {.method = "GET", .target = "/health"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse reply = send(c.request, 5s);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), c.compressed);
        if (!c.forwardedPart.empty()) {
            const auto last = defaultUpstream.requests().back();
            EXPECT_TRUE(mentions(last, other) && mentions(last, c.forwardedPart)) << last.body;
        }
    }

    // Neither request of the held conversation has gone upstream while its summary is out.
    EXPECT_EQ(countRequests(heldChatRequest), 0u);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    gate->open();

    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const HttpResponse replies[] = {first.get(), second.get()};
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), "6");
    }
    // The first made the summary and carries the notice of it; the second reused it.
    EXPECT_NE(replies[0].body.find("[Zemtra-proxy: context compressed"), std::string::npos) << replies[0].body;
    EXPECT_EQ(replies[1].body, kChatReply);
    EXPECT_EQ(countRequests(heldSummaryRequest), 1u);
    EXPECT_EQ(countRequests(heldChatRequest), 2u);
    for (const auto& request : defaultUpstream.requests()) {
        if (heldChatRequest(request)) {
            EXPECT_TRUE(mentions(request, "S-" + held)) << request.body;
        }
    }
    expectServesAndLeavesNothing();
}

TEST_F(ChatFaultTest, RequestThatLostItsClientDuringAHeldSummaryEndsWithTheSummary) {
    enum class Loss { ClientCloses, ProxyStops };
    for (const Loss loss : {Loss::ClientCloses, Loss::ProxyStops}) {
        SCOPED_TRACE(loss == Loss::ClientCloses ? "client closes" : "proxy stops");
        const std::string held = tag();
        auto gate = std::make_shared<Gate>();
        answer({held, gate});
        auto heldSummaryRequest = [&](const ReceivedRequest& r) { return isSummaryRequest(r) && mentions(r, held); };
        auto heldChatRequest = [&](const ReceivedRequest& r) { return !isSummaryRequest(r) && mentions(r, held); };

        auto client = std::make_unique<HttpConnection>(proxy.port());
        ASSERT_TRUE(client->send(chat(held, kLongConversation)));
        ASSERT_TRUE(waitForRequest(heldSummaryRequest));
        if (loss == Loss::ProxyStops) {
            proxy.stop();
            EXPECT_TRUE(client->waitClosed(5s)) << "the request outlived Stop";
            EXPECT_FALSE(client->complete());
        }
        client.reset();
        gate->open();
        if (loss == Loss::ClientCloses) {
            // The summary runs to its end, but the request it was made for goes nowhere: it
            // ends as any request whose client left before the reply came.
            EXPECT_TRUE(proxy.waitForLog("upstream default: client gone before the reply came"));
            EXPECT_EQ(countRequests(heldChatRequest), 0u) << "forwarded for a client that had left";
        }
        if (loss == Loss::ProxyStops) {
            const Error error = proxy.server().Start();
            ASSERT_FALSE(error) << error.message();
        }
        expectThreadsBack();

        // The summary it waited for is kept for the conversation's next request.
        const HttpResponse again = send(chat(held, kLongConversation));
        ASSERT_TRUE(again.ok()) << again.error;
        EXPECT_EQ(again.header("X-Zemtra-Compressed"), "6");
        EXPECT_EQ(countRequests(heldSummaryRequest), 1u);
        EXPECT_EQ(countRequests(heldChatRequest), 1u);
    }
    expectServesAndLeavesNothing();
}

// Requests that pile up behind one held summary wait without a thread each, and the proxy
// serves everything else meanwhile.
TEST_F(ChatFaultTest, FloodBehindAHeldSummaryStartsNoThreadPerRequest) {
    constexpr int kFlood = 200;
    constexpr std::size_t kWorkerLimit = 64;  // the chat stage's pool
    const std::string held = tag();
    auto gate = std::make_shared<Gate>();
    answer({held, gate});
    auto heldSummaryRequest = [&](const ReceivedRequest& r) { return isSummaryRequest(r) && mentions(r, held); };

    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < kFlood; ++i) {
        clients.push_back(std::make_unique<HttpConnection>(proxy.port()));
        ASSERT_TRUE(clients.back()->send(chat(held, kLongConversation))) << i;
    }
    ASSERT_TRUE(waitForRequest(heldSummaryRequest));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (routedChatRequests() < kFlood && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(routedChatRequests(), kFlood);
    const ProcessResources flooded = currentResources();
    EXPECT_LE(flooded.threads, running_.threads + kWorkerLimit) << "while flooded: " << flooded;

    const HttpResponse other = send(chat(tag(), kLongConversation), 5s);
    ASSERT_TRUE(other.ok()) << other.error;
    EXPECT_EQ(other.header("X-Zemtra-Compressed"), "6");

    gate->open();
    for (auto& client : clients) {
        ASSERT_TRUE(client->readToEnd(20s));
        EXPECT_EQ(client->response().status, 200);
        EXPECT_EQ(client->response().header("X-Zemtra-Compressed"), "6");
    }
    EXPECT_EQ(countRequests(heldSummaryRequest), 1u);
    clients.clear();
    expectServesAndLeavesNothing();
}

// The server going away does not wait for a summary request that hangs.
TEST_F(ChatFaultTest, ServerEndsWithinASecondWhileASummaryIsHeld) {
    const std::string held = tag();
    auto gate = std::make_shared<Gate>();
    answer({held, gate});
    auto heldSummaryRequest = [&](const ReceivedRequest& r) { return isSummaryRequest(r) && mentions(r, held); };

    auto server = std::make_unique<ProxyUnderTest>();
    server->configure(fixtureUpstreams());
    ASSERT_FALSE(server->start());
    applyCompression(*server);
    HttpConnection client(server->port());
    ASSERT_TRUE(client.send(chat(held, kLongConversation)));
    ASSERT_TRUE(waitForRequest(heldSummaryRequest));

    const auto before = std::chrono::steady_clock::now();
    server.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(client.waitClosed(5s));
    gate->open();
}

}  // namespace
}  // namespace zemtra::test
