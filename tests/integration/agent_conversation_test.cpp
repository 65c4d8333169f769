// Tool-using agent conversations through the real proxy, in front of an upstream as strict as
// hosted servers: a rebuilt list keeps every tool round whole, and a conversation that only
// grows is summarised exactly as compressThreshold and compressEvery ask, never reset by the
// proxy's own pruning.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/strict_chat_upstream.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra::json {
// Failure messages show values as their canonical text.
[[maybe_unused]] static void PrintTo(const Value& value, std::ostream* os) { *os << toCanonical(value); }
}  // namespace zemtra::json

namespace zemtra::test {
namespace {

constexpr const char* kSummary = "S";
constexpr const char* kDuplicateText = "[Zemtra: duplicate tool output pruned; identical later call kept]";
constexpr std::int64_t kKeepLast = 6;  // the high profile

json::Value message(std::string role, json::Value content) {
    json::Object object;
    object.set("content", std::move(content));
    object.set("role", std::move(role));
    return object;
}

json::Value listContent(const std::string& text) {
    json::Object part;
    part.set("text", text);
    part.set("type", "text");
    return json::Array{json::Value(std::move(part))};
}

// An assistant message calling one tool per id, each with its own arguments unless all are
// given (identical calls make the pruning pass blank the outputs of the earlier ones).
json::Value callingMessage(const std::vector<std::string>& ids, json::Value content = nullptr,
                           const std::string& arguments = "") {
    json::Array calls;
    for (const auto& id : ids) {
        json::Object function;
        function.set("arguments", arguments.empty() ? R"({"path":"src/)" + id + R"(.cpp"})" : arguments);
        function.set("name", "read_file");
        json::Object call;
        call.set("function", json::Value(std::move(function)));
        call.set("id", id);
        call.set("type", "function");
        calls.push_back(json::Value(std::move(call)));
    }
    json::Value m = message("assistant", std::move(content));
    m.asObject().set("tool_calls", json::Value(std::move(calls)));
    return m;
}

json::Value toolResult(const std::string& id, json::Value content) {
    json::Value m = message("tool", std::move(content));
    m.asObject().set("tool_call_id", id);
    return m;
}

json::Value summaryMessage(std::int64_t count, const std::string& role) {
    return message(role, "[Zemtra-proxy: earlier conversation (" + std::to_string(count) +
                             " messages) compressed to summary]\n\n" + kSummary);
}

bool anyUser(const json::Array& list) {
    for (const auto& m : list) {
        const json::Value* role = m.find("role");
        if (role && role->isString() && role->asString() == "user") return true;
    }
    return false;
}

class AgentConversationTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        defaultUpstream.setHandler(strictChatHandler(kSummary));
        logMark_ = proxy.logMessages().size();
    }

    void applySettings(std::int64_t compressThreshold, std::int64_t compressEvery) {
        Config config = fixtureConfig();
        config.CompressThreshold = compressThreshold;
        config.CompressEvery = compressEvery;
        proxy.server().Apply(config);
    }

    static std::string tag() {
        static std::atomic<int> next{0};
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(next++);
    }

    HttpResponse sendChat(const json::Array& messages) {
        json::Object body;
        body.set("messages", messages);
        body.set("model", "m");
        return send({.method = "POST", .target = "/v1/chat/completions",
                     .body = json::toCanonical(json::Value(std::move(body)))});
    }

    // The message lists of the chat requests (not summary requests) that reached the upstream
    // since the last call.
    std::vector<json::Array> newChatLists() {
        const auto all = defaultUpstream.requests();
        std::vector<json::Array> out;
        for (std::size_t i = requestMark_; i < all.size(); ++i) {
            if (isSummaryRequest(all[i])) continue;
            json::Value body;
            EXPECT_FALSE(json::parse(all[i].body, body));
            const json::Value* messages = body.find("messages");
            out.push_back(messages && messages->isArray() ? messages->asArray() : json::Array{});
        }
        requestMark_ = all.size();
        return out;
    }

    std::vector<ReceivedRequest> summaryRequests() const {
        std::vector<ReceivedRequest> out;
        for (const auto& r : defaultUpstream.requests()) {
            if (isSummaryRequest(r)) out.push_back(r);
        }
        return out;
    }

    std::vector<std::string> compressLines() {
        const auto all = proxy.logMessages();
        std::vector<std::string> out;
        for (std::size_t i = logMark_; i < all.size(); ++i) {
            if (all[i].starts_with("[compress] ")) out.push_back(all[i]);
        }
        logMark_ = all.size();
        return out;
    }

    std::size_t logMark_ = 0;
    std::size_t requestMark_ = 0;
};

// ---------------------------------------------------------------------------------------
// Whole tool rounds

enum class Content { Strings, ListResults, LastResultList, ListCaller };

struct RoundCase {
    const char* name;
    std::vector<int> rounds;         // parallel calls of each round, the rounds back to back
    std::vector<Content> contents;   // per round
    int split;                       // where the summary would end without rounds, from the first round
    int sumLen;                      // where it must end, from the first round
    std::vector<int> lifted;         // summarised messages that still go upstream, from the first round
};

TEST_F(AgentConversationTest, RebuiltListsKeepToolRoundsWhole) {
    const RoundCase cases[] = {
        {"before a one-call round", {1}, {Content::Strings}, -1, -1, {}},
        {"at the start of a one-call round", {1}, {Content::Strings}, 0, 0, {}},
        {"inside a one-call round", {1}, {Content::Strings}, 1, 0, {}},
        {"after a one-call round", {1}, {Content::Strings}, 2, 2, {}},
        {"before a three-call round", {3}, {Content::Strings}, -1, -1, {}},
        {"at the start of a three-call round", {3}, {Content::Strings}, 0, 0, {}},
        {"after the first of three results", {3}, {Content::Strings}, 1, 0, {}},
        {"after the second of three results", {3}, {Content::Strings}, 2, 0, {}},
        {"before the last of three results", {3}, {Content::Strings}, 3, 0, {}},
        {"after a three-call round", {3}, {Content::Strings}, 4, 4, {}},
        {"list results, before the round", {1}, {Content::ListResults}, -1, -1, {}},
        {"list results, inside the round", {3}, {Content::ListResults}, 2, 0, {}},
        {"list result of one call, after the round", {1}, {Content::ListResults}, 2, 2, {0, 1}},
        {"list results of three calls, after the round", {3}, {Content::ListResults}, 4, 4, {0, 1, 2, 3}},
        {"one list result of three, after the round", {3}, {Content::LastResultList}, 4, 4, {0, 1, 2, 3}},
        {"list content of the caller, after the round", {3}, {Content::ListCaller}, 4, 4, {0, 1, 2, 3}},
        {"two rounds, inside the second", {1, 3}, {Content::ListResults, Content::Strings}, 4, 2, {0, 1}},
        {"two rounds, after both", {1, 3}, {Content::ListResults, Content::Strings}, 6, 6, {0, 1}},
        {"two list rounds, after both", {3, 1}, {Content::LastResultList, Content::ListCaller}, 6, 6,
         {0, 1, 2, 3, 4, 5}},
    };
    applySettings(1, 100);  // the first request of each conversation makes its summary
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = tag();
        json::Array list = {message("system", "You are a coding agent."), message("user", t + ": fix the build"),
                            message("assistant", "Looking."), message("user", "Go on."),
                            message("assistant", "Reading files."), message("user", "Fine.")};
        const int first = static_cast<int>(list.size());
        for (std::size_t r = 0; r < c.rounds.size(); ++r) {
            std::vector<std::string> ids;
            for (int i = 0; i < c.rounds[r]; ++i) ids.push_back(t + "-r" + std::to_string(r) + "-c" + std::to_string(i));
            const Content content = c.contents[r];
            list.push_back(callingMessage(ids, content == Content::ListCaller ? listContent("calling") : nullptr));
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const std::string output = "contents of " + ids[i];
                const bool asList = content == Content::ListResults ||
                                    (content == Content::LastResultList && i + 1 == ids.size());
                list.push_back(toolResult(ids[i], asList ? listContent(output) : json::Value(output)));
            }
        }
        // Plain turns after the rounds, so many that the summary would end at `split`.
        const std::size_t total = static_cast<std::size_t>(first + c.split) + kKeepLast + 1;
        ASSERT_LE(list.size(), total);
        for (std::size_t i = list.size(); i < total; ++i)
            list.push_back(message(i % 2 ? "user" : "assistant", "plain turn " + std::to_string(i)));

        for (const std::size_t grown : {total, total + 2}) {  // the summary is made, then reused
            SCOPED_TRACE("messages: " + std::to_string(grown));
            while (list.size() < grown) list.push_back(message(list.size() % 2 ? "user" : "assistant", "more"));
            const HttpResponse reply = sendChat(list);
            ASSERT_TRUE(reply.ok()) << reply.error;
            EXPECT_EQ(reply.status, 200) << reply.body;

            const std::size_t sumLen = static_cast<std::size_t>(first + c.sumLen);
            EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(sumLen));
            json::Array expected = {list[0]};
            expected.push_back(summaryMessage(static_cast<std::int64_t>(sumLen), "system"));
            for (const int i : c.lifted) expected.push_back(list[static_cast<std::size_t>(first + i)]);
            expected.insert(expected.end(), list.begin() + static_cast<std::ptrdiff_t>(sumLen), list.end());
            const auto lists = newChatLists();
            ASSERT_EQ(lists.size(), 1u);
            EXPECT_EQ(lists[0], expected);
        }
        for (const auto& line : compressLines()) EXPECT_EQ(line.find("resetting"), std::string::npos) << line;
    }
    EXPECT_EQ(summaryRequests().size(), std::size(cases));
}

TEST_F(AgentConversationTest, SummaryMessageBecomesUserWhenLiftedRoundsAndRestHoldNone) {
    // The summary would end after a list-content result, inside its round: it moves back, the
    // round goes in the rest, and no message after the summary has the role user.
    applySettings(1, 100);
    const std::string t = tag();
    json::Array list = {message("system", "agent"), message("assistant", t + " starting"),
                        callingMessage({t + "-a"}),
                        toolResult(t + "-a", listContent("screenshot"))};
    for (int i = 0; i < 3; ++i) {
        list.push_back(callingMessage({t + "-b" + std::to_string(i)}));
        list.push_back(toolResult(t + "-b" + std::to_string(i), "text"));
    }
    const HttpResponse reply = sendChat(list);
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.status, 200) << reply.body;
    json::Array expected = {list[0], summaryMessage(2, "user")};
    expected.insert(expected.end(), list.begin() + 2, list.end());
    ASSERT_FALSE(anyUser(list));
    const auto lists = newChatLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], expected);
}

// ---------------------------------------------------------------------------------------
// Summaries of a growing agent conversation

// One agent turn: a question, a call with a long output, a call that fails (the same command
// each turn), an answer (sent in front of the next question); every assistant message
// carries reasoning. The agent
// sends a request after each user message and each tool result, so three per turn.
void appendTurnPart(json::Array& list, const std::string& t, int turn, int part) {
    const std::string n = std::to_string(turn);
    auto withReasoning = [&](json::Value m) {
        m.asObject().set("reasoning_content", "thinking about step " + n + " " + std::string(400, 'r'));
        return m;
    };
    switch (part) {
        case 0:
            if (turn > 0) list.push_back(withReasoning(message("assistant", "The tests of the last part pass.")));
            list.push_back(message("user", t + " turn " + n + ": run the tests of part " + n));
            break;
        case 1:
            list.push_back(withReasoning(callingMessage({t + "-long-" + n})));
            list.push_back(toolResult(t + "-long-" + n, "line of test output " + n + "\n" + std::string(7000, 'o')));
            break;
        case 2:
            // The same failing command every turn: each later run makes the earlier outputs duplicates.
            list.push_back(withReasoning(callingMessage({t + "-fail-" + n}, nullptr, R"({"command":"make test"})")));
            list.push_back(toolResult(t + "-fail-" + n, "Traceback (most recent call last):\n" + std::string(300, 'e')));
            break;
    }
}

TEST_F(AgentConversationTest, GrowingConversationIsSummarisedOnScheduleWithoutResets) {
    // Pruned, a turn's long output keeps about 3 KB: the span first reaches 700 estimated
    // tokens once it holds the first turn's long output, at the sixth request (the summary
    // ends before the last keepLast + 1 messages and before a round it would cut: at 4 then).
    // From then on the summary's end moves 3, 1 and 2 messages a request, so each later
    // turn's third request finds 6 new messages, at least compressEvery (5), and refreshes.
    applySettings(700, 5);
    const std::string t = tag();
    constexpr int kTurns = 10;
    json::Array list = {message("system", "You are a coding agent.")};
    std::vector<int> summarisedAt;
    int request = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
        for (int part = 0; part < 3; ++part, ++request) {
            appendTurnPart(list, t, turn, part);
            const std::size_t before = summaryRequests().size();
            const HttpResponse reply = sendChat(list);
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << "request " << request << ": " << reply.body;
            if (summaryRequests().size() > before) summarisedAt.push_back(request);
        }
    }

    std::vector<int> expected;
    for (int r = 5; r < 3 * kTurns; r += 3) expected.push_back(r);
    EXPECT_EQ(summarisedAt, expected);

    std::vector<std::string> summarising;
    for (const auto& line : compressLines()) {
        EXPECT_EQ(line.find("resetting"), std::string::npos) << line;
        EXPECT_EQ(line.find("FAILED"), std::string::npos) << line;
        if (line.find("summarizing") != std::string::npos) summarising.push_back(line);
    }
    ASSERT_EQ(summarising.size(), expected.size());
    EXPECT_NE(summarising[0].find(": summarizing 4 messages"), std::string::npos) << summarising[0];
    for (std::size_t i = 1; i < summarising.size(); ++i)
        EXPECT_NE(summarising[i].find(": summarizing 6 messages"), std::string::npos) << summarising[i];
    // Every refresh folds the cached summary in: none started over.
    const auto sent = summaryRequests();
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_NE(sent[i].body.find("Existing summary of earlier messages:"), std::string::npos) << i;
}

// ---------------------------------------------------------------------------------------
// Stable prefix

// Whether `next` holds every message of `before`, in order, and then more.
bool extends(const json::Array& before, const json::Array& next) {
    return next.size() > before.size() && std::equal(before.begin(), before.end(), next.begin());
}

class StablePrefixTest : public AgentConversationTest {
protected:
    void SetUp() override {
        AgentConversationTest::SetUp();
        config_.Host = "127.0.0.1";
        config_.Port = proxy.port();
        config_.Upstreams = fixtureUpstreams();
        config_.StablePrefix = true;
    }

    void applyStable(std::int64_t compressThreshold) {
        config_.CompressThreshold = compressThreshold;
        proxy.server().Apply(config_);
    }

    // One round: an assistant message with a reasoning trace calling read_file on `path`,
    // and its output, long enough to be pruned once it leaves the protected tail.
    void addRound(json::Array& list, const std::string& path) {
        const std::string id = "c" + std::to_string(list.size());
        json::Value call = callingMessage({id}, nullptr, R"({"path":")" + path + R"("})");
        call.asObject().set("reasoning_content", "Reading " + path + " next.");
        list.push_back(std::move(call));
        list.push_back(toolResult(id, "contents of " + path + "\n" + std::string(7000, 'x')));
    }

    // Sends the list and returns what the upstream was given, with the compaction lines the
    // request logged.
    std::pair<json::Array, std::vector<std::string>> forward(const json::Array& list) {
        const HttpResponse reply = sendChat(list);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto lists = newChatLists();
        EXPECT_EQ(lists.size(), 1u);
        std::vector<std::string> compactions;
        for (const std::string& line : compressLines()) {
            if (line.find(": compacting (") != std::string::npos) compactions.push_back(line);
        }
        return {lists.empty() ? json::Array{} : lists.back(), compactions};
    }

    Config config_;
};

TEST_F(StablePrefixTest, EachForwardedListExtendsTheLastExceptAtCompactionsTheLogNames) {
    applyStable(1'000'000);  // no summary: pruning alone
    // A compaction once about three outputs can be pruned, whatever the tail costs.
    proxy.tune([](TuningValues& tuning) {
        tuning.stableGrowth = 2500;
        tuning.stableRewritePercent = 25;
    });
    json::Array list{message("system", "You are an agent."), message("user", "[" + tag() + "] fix the bug")};
    json::Array before;
    std::size_t compactions = 0;
    for (int round = 0; round < 30; ++round) {
        // Every fifth round reads the same file again: an identical call with an identical output.
        addRound(list, round % 5 == 4 ? "src/same.cpp" : "src/file" + std::to_string(round) + ".cpp");
        const auto [forwarded, logged] = forward(list);
        ASSERT_LE(logged.size(), 1u) << round;
        if (!before.empty() && logged.empty()) {
            EXPECT_TRUE(extends(before, forwarded)) << "round " << round;
        }
        if (!logged.empty()) {
            ++compactions;
            EXPECT_FALSE(extends(before, forwarded)) << "a compaction that rewrote nothing: " << logged[0];
            EXPECT_NE(logged[0].find("compacting (growth)"), std::string::npos) << logged[0];
        }
        EXPECT_EQ(toolRoundFault(forwarded), std::nullopt) << round;
        before = forwarded;
    }
    // 15 outputs of 7 KB, each saving about 1.5k tokens once pruned: a handful of compactions.
    EXPECT_GE(compactions, 3u);
    EXPECT_LE(compactions, 15u);
    const std::string last = json::toCanonical(json::Value(before));
    EXPECT_LT(last.size(), json::toCanonical(json::Value(list)).size() / 2) << "the forwarded history is pruned";
    // The earliest copy of the repeated read keeps its content; later ones point to it.
    EXPECT_NE(last.find("identical earlier output kept"), std::string::npos);
    EXPECT_EQ(last.find("identical later call kept"), std::string::npos);
}

// An output whose call was run again to another result is stale; the compaction that blanks
// it rewrites everything after it, so it waits until that pays: here, once the stale output
// saves more than a quarter of what follows it.
TEST_F(StablePrefixTest, StaleOutputDeepInHistoryGoesOnceItPays) {
    applyStable(1'000'000);
    proxy.tune([](TuningValues& tuning) {
        tuning.stableGrowth = 1000;
        tuning.stableRewritePercent = 25;
    });
    json::Array list{message("system", "You are an agent."), message("user", "[" + tag() + "] fix the build")};
    const std::string make = R"({"command":"make"})";
    list.push_back(callingMessage({"m1"}, nullptr, make));
    list.push_back(toolResult("m1", "build log 1\n" + std::string(5000, 'a')));  // below pruneAbove
    for (int round = 0; round < 5; ++round) {
        list.push_back(callingMessage({"r" + std::to_string(round)}));
        list.push_back(toolResult("r" + std::to_string(round), "small output " + std::to_string(round)));
    }
    forward(list);
    list.push_back(callingMessage({"m2"}, nullptr, make));
    list.push_back(toolResult("m2", "build log 2: ok"));
    std::vector<std::string> reasons;
    json::Array forwarded;
    for (int round = 5; round < 12; ++round) {
        list.push_back(callingMessage({"r" + std::to_string(round)}));
        list.push_back(toolResult("r" + std::to_string(round), "small output " + std::to_string(round)));
        auto [now, logged] = forward(list);
        forwarded = std::move(now);
        reasons.insert(reasons.end(), logged.begin(), logged.end());
    }
    ASSERT_FALSE(reasons.empty());
    EXPECT_NE(reasons[0].find("compacting (stale): forwarded messages rewritten from #3"), std::string::npos)
        << reasons[0];
    ASSERT_GT(forwarded.size(), 3u);
    EXPECT_EQ(forwarded[3].find("content")->asString(), kDuplicateText);
    EXPECT_EQ(toolRoundFault(forwarded), std::nullopt);
}

// Two old outputs that would save too little alone, then four outputs too small to prune, then
// outputs that leave the tail until a compaction of them pays. That compaction reaches back
// over the four to the old two only when, taken together, they still save the reach share of
// what they make the server process again.
TEST_F(StablePrefixTest, DueCompactionReachesBackToSavingsThatStillPay) {
    struct Case {
        std::int64_t reach;
        const char* start;
        bool oldOutputsPruned;
    };
    const Case cases[] = {{50, "rewritten from #14", false}, {25, "rewritten from #2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reach);
        applyStable(1'000'000);
        proxy.tune([&c](TuningValues& tuning) {
            tuning.stableGrowth = 3000;
            tuning.stableRewritePercent = 50;
            tuning.stableReachPercent = c.reach;
        });
        json::Array list{message("system", "You are an agent."), message("user", "[" + tag() + "] fix the bug")};
        std::vector<std::string> logged;
        json::Array forwarded;
        const auto send = [&] {
            auto [now, lines] = forward(list);
            forwarded = std::move(now);
            logged.insert(logged.end(), lines.begin(), lines.end());
        };
        for (int round = 0; round < 2; ++round) {
            addRound(list, "src/old" + std::to_string(round) + ".cpp");
            send();
        }
        for (int round = 0; round < 4; ++round) {
            const std::string id = "m" + std::to_string(round);
            list.push_back(callingMessage({id}));
            list.push_back(toolResult(id, "medium output " + std::string(5000, 'm')));
            send();
        }
        for (int round = 0; round < 12 && logged.empty(); ++round) {
            addRound(list, "src/new" + std::to_string(round) + ".cpp");
            send();
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.start), std::string::npos) << logged[0];
        const std::string& old = forwarded[3].find("content")->asString();
        EXPECT_EQ(old.starts_with("[Zemtra: tool output pruned"), c.oldOutputsPruned) << old.substr(0, 60);
        EXPECT_EQ(toolRoundFault(forwarded), std::nullopt);
    }
}

TEST_F(StablePrefixTest, ClientEditOfEarlierHistoryStartsANewStretch) {
    applyStable(1'000'000);
    json::Array list{message("system", "You are an agent."), message("user", "[" + tag() + "] fix the bug")};
    for (int round = 0; round < 12; ++round) addRound(list, "src/file" + std::to_string(round) + ".cpp");
    const auto [first, startLogged] = forward(list);
    ASSERT_EQ(startLogged.size(), 1u);
    EXPECT_NE(startLogged[0].find("compacting (start)"), std::string::npos) << startLogged[0];

    list[3].asObject().set("content", "edited by the client");
    addRound(list, "src/after.cpp");
    const auto [edited, editLogged] = forward(list);
    ASSERT_EQ(editLogged.size(), 1u);
    EXPECT_NE(editLogged[0].find("compacting (client edit): forwarded messages rewritten from #3"), std::string::npos)
        << editLogged[0];
    ASSERT_GT(edited.size(), 3u);
    EXPECT_EQ(edited[3], list[3]);

    addRound(list, "src/later.cpp");
    const auto [next, nextLogged] = forward(list);
    EXPECT_TRUE(nextLogged.empty());
    EXPECT_TRUE(extends(edited, next));
}

TEST_F(StablePrefixTest, SummaryRequestGoesOnFromTheForwardedConversation) {
    applyStable(3000);
    json::Array list{message("system", "You are an agent."), message("user", "[" + tag() + "] fix the bug")};
    json::Array before;
    for (int round = 0; round < 4; ++round) addRound(list, "src/file" + std::to_string(round) + ".cpp");
    before = forward(list).first;  // a stretch, not yet summarised
    ASSERT_TRUE(summaryRequests().empty());

    for (int round = 4; round < 20 && summaryRequests().empty(); ++round) {
        addRound(list, "src/file" + std::to_string(round) + ".cpp");
        const HttpResponse reply = sendChat(list);
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto lists = newChatLists();
        ASSERT_EQ(lists.size(), 1u);
        if (summaryRequests().empty()) {
            before = lists.back();
            continue;
        }
        EXPECT_TRUE(reply.header("X-Zemtra-Compressed").has_value());
        json::Value body;
        ASSERT_FALSE(json::parse(summaryRequests().back().body, body));
        const json::Array& asked = body.find("messages")->asArray();
        // The conversation as the upstream last saw it, up to a round's end, then the request.
        ASSERT_GE(asked.size(), 2u);
        EXPECT_TRUE(std::equal(asked.begin(), asked.end() - 1, before.begin())) << json::toCanonical(body);
        EXPECT_EQ(asked.back().find("role")->asString(), "user");
        EXPECT_EQ(toolRoundFault(asked), std::nullopt);
        // The forwarded list now starts with the summary after the system prompt.
        const json::Array& now = lists.back();
        ASSERT_GE(now.size(), 2u);
        EXPECT_NE(now[1].find("content")->asString().find("compressed to summary]"), std::string::npos);
        EXPECT_EQ(toolRoundFault(now), std::nullopt);
    }
    EXPECT_EQ(summaryRequests().size(), 1u);
}

}  // namespace
}  // namespace zemtra::test
