// Two copies of the proxy sharing their conversations through one Redis, a long tool-using
// conversation alternating between them in front of an upstream as strict as hosted servers:
// together they do what one copy alone does, and the store never fails a request.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_fixture.hpp"
#include "support/redis_server.hpp"
#include "support/strict_chat_upstream.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::test {
namespace {

using namespace std::chrono_literals;

json::Value message(std::string role, json::Value content) {
    json::Object object;
    object.set("content", std::move(content));
    object.set("role", std::move(role));
    return object;
}

// One round of an agent: a call with its reasoning, and an output long enough that pruning
// cuts it once it leaves the protected tail; every fourth round reads a file read before.
void addRound(json::Array& list, int round) {
    const std::string id = "call_" + std::to_string(round);
    const std::string path = round % 4 == 3 ? "src/main.cpp" : "src/file" + std::to_string(round) + ".cpp";
    json::Object function;
    function.set("arguments", R"({"path":")" + path + R"("})");
    function.set("name", "read_file");
    json::Object call;
    call.set("function", json::Value(std::move(function)));
    call.set("id", id);
    call.set("type", "function");
    json::Value calling = message("assistant", nullptr);
    calling.asObject().set("tool_calls", json::Array{json::Value(std::move(call))});
    calling.asObject().set("reasoning_content", "Reading " + path + " next.");
    list.push_back(std::move(calling));
    json::Value result = message("tool", "contents of " + path + "\n" + std::string(6000, 'a' + round % 26));
    result.asObject().set("tool_call_id", id);
    list.push_back(std::move(result));
}

std::string chatBody(const json::Array& messages) {
    json::Object body;
    body.set("messages", messages);
    body.set("model", "m");
    return json::toCanonical(json::Value(std::move(body)));
}

class SharedConversationsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!redisServerFound()) GTEST_SKIP() << "no redis-server (scripts/install-deps.sh)";
        ASSERT_TRUE(redis.start());
        // A model takes its time to answer; a copy saves the conversation's state meanwhile,
        // after forwarding, so the mock answers no sooner than a quick model would.
        upstream.setHandler([strict = strictChatHandler("S")](const ReceivedRequest& request) {
            if (!isSummaryRequest(request)) std::this_thread::sleep_for(100ms);
            return strict(request);
        });
    }

    void startCopy(ProxyUnderTest& copy, const std::string& store) {
        Config config;
        config.Host = "127.0.0.1";
        config.Port = freePort();
        config.Upstreams = UpstreamMap{{"default", upstream.url()}};
        config.CompressThreshold = 12000;  // a first summary after some ten rounds
        config.CompressEvery = 6;
        config.StablePrefix = GetParam();
        config.SessionStore = store;
        copy.server().Apply(config);
        const Error error = copy.start();
        ASSERT_FALSE(error) << error.message();
    }

    HttpResponse send(ProxyUnderTest& copy, const json::Array& list) {
        return fetch(copy.port(), {.method = "POST", .target = "/v1/chat/completions", .body = chatBody(list)});
    }

    // The chat bodies (summary requests apart) and the summary requests the upstream got since
    // the last call.
    std::pair<std::vector<std::string>, int> upstreamSince() {
        const auto all = upstream.requests();
        std::vector<std::string> chats;
        int summaries = 0;
        for (std::size_t i = mark_; i < all.size(); ++i) {
            if (isSummaryRequest(all[i])) ++summaries;
            else chats.push_back(all[i].body);
        }
        mark_ = all.size();
        return {chats, summaries};
    }

    // Sends `rounds` rounds of one conversation, request i to copies[i % copies.size()].
    std::vector<std::string> converse(const std::vector<ProxyUnderTest*>& copies, const std::string& opening,
                                      int rounds, int& summaries) {
        json::Array list{message("system", "You are a coding agent."), message("user", opening)};
        for (int round = 0; round < rounds; ++round) {
            addRound(list, round);
            const HttpResponse reply = send(*copies[static_cast<std::size_t>(round) % copies.size()], list);
            EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.body;
        }
        auto [chats, asked] = upstreamSince();
        summaries = asked;
        return chats;
    }

    RedisServer redis;
    MockUpstream upstream;
    std::size_t mark_ = 0;
};

// The same conversation through one copy alone, then alternating between two copies: the
// upstream is asked for the same summaries and given the same bytes, request by request.
TEST_P(SharedConversationsTest, TwoCopiesForwardWhatOneCopyAloneWould) {
    ProxyUnderTest alone;
    ProxyUnderTest a;
    ProxyUnderTest b;
    startCopy(alone, "");
    startCopy(a, redis.address());
    startCopy(b, redis.address());
    constexpr int kRounds = 40;
    int aloneSummaries = 0;
    const std::vector<std::string> expected = converse({&alone}, "fix the parser", kRounds, aloneSummaries);
    int sharedSummaries = 0;
    const std::vector<std::string> forwarded = converse({&a, &b}, "fix the parser", kRounds, sharedSummaries);

    EXPECT_GE(aloneSummaries, 2) << "a first summary and a refresh";
    EXPECT_EQ(sharedSummaries, aloneSummaries) << "one summary per conversation across the copies";
    ASSERT_EQ(forwarded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(forwarded[i], expected[i]) << "request " << i;
    EXPECT_EQ(a.server().Snapshot().SessionStoreProblem, "");
    // Figures stay per copy: each counted the requests it served.
    EXPECT_EQ(a.counters().Requests.load(), kRounds / 2);
    EXPECT_EQ(b.counters().Requests.load(), kRounds / 2);
}

// Redis stops in the middle of the conversation and comes back empty: every request is served,
// and once it answers the copies share again, each forwarding what the other left.
TEST_P(SharedConversationsTest, RedisStoppedAndStartedAgainFailsNoRequestAndSharingResumes) {
    ProxyUnderTest a;
    ProxyUnderTest b;
    startCopy(a, redis.address());
    startCopy(b, redis.address());
    json::Array list{message("system", "You are a coding agent."), message("user", "port the build")};
    int round = 0;
    const auto next = [&](ProxyUnderTest& copy) {
        addRound(list, round++);
        const HttpResponse reply = send(copy, list);
        EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.body;
    };
    while (round < 8) next(round % 2 == 0 ? a : b);
    redis.stop();
    while (round < 20) next(round % 2 == 0 ? a : b);
    EXPECT_NE(a.server().Snapshot().SessionStoreProblem, "");
    ASSERT_TRUE(redis.start());

    // Both copies see it answer again within their retry pause.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!a.server().Snapshot().SessionStoreProblem.empty() || !b.server().Snapshot().SessionStoreProblem.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        next(round % 2 == 0 ? a : b);
    }
    ASSERT_EQ(a.server().Snapshot().SessionStoreProblem, "");
    ASSERT_EQ(b.server().Snapshot().SessionStoreProblem, "");
    upstreamSince();

    // From here on the copies share: the same request forwarded by either goes out the same,
    // whoever served the conversation before, and no copy summarises what the other did.
    for (int i = 0; i < 6; ++i) {
        ProxyUnderTest& first = i % 2 == 0 ? a : b;
        ProxyUnderTest& second = i % 2 == 0 ? b : a;
        addRound(list, round++);
        EXPECT_EQ(send(first, list).status, 200);
        EXPECT_EQ(send(second, list).status, 200);
        const auto [chats, summaries] = upstreamSince();
        ASSERT_EQ(chats.size(), 2u);
        EXPECT_EQ(chats[0], chats[1]) << "round " << round;
        EXPECT_LE(summaries, 1) << "round " << round;
    }
}

// A wrong password or address: the page and the log name it, and the copy serves from memory.
TEST_P(SharedConversationsTest, WrongPasswordOrAddressIsShownAndTheCopyStillServes) {
    RedisServer guarded("right-pass");
    ASSERT_TRUE(guarded.start());
    const std::uint16_t closed = freePort();
    struct Case {
        std::string setting;
        std::string says;
    };
    const Case cases[] = {
        {guarded.address("wrong-pass"), "WRONGPASS"},
        {"redis://127.0.0.1:" + std::to_string(closed), "refused"},
    };
    for (const Case& c : cases) {
        ProxyUnderTest copy;
        startCopy(copy, c.setting);
        const std::string problem = copy.server().Snapshot().SessionStoreProblem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        EXPECT_EQ(problem.find("wrong-pass"), std::string::npos) << "the password is never shown: " << problem;
        EXPECT_TRUE(copy.waitForLog(c.says)) << c.setting;
        // What the page is sent with the figures.
        const std::string stats = statsToJson(copy.server().Snapshot());
        EXPECT_NE(stats.find("\"session_store_problem\""), std::string::npos) << stats;

        int summaries = 0;
        const std::vector<std::string> chats = converse({&copy}, "serve anyway " + c.says, 30, summaries);
        EXPECT_EQ(chats.size(), 30u);
        EXPECT_GE(summaries, 1) << "compression goes on from this copy's memory";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedConversationsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("StablePrefix") : std::string("Summaries");
                         });

}  // namespace
}  // namespace zemtra::test
