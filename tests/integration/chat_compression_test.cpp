// Chat requests through the real proxy: the bytes the upstream receives after pruning and
// summaries, the summary requests the proxy sends on its own, and the lines it logs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra::test {
namespace {

// The "default" upstream has the base path /api, so the upstream-side path of the client's
// /v1/chat/completions differs from the path the client sent.
constexpr const char* kClientPath = "/v1/chat/completions";
// The upstream's base path /api takes the place of the client's /v1, so /v1/chat/completions
// arrives as /api/chat/completions. The expected log lines carry this path as well.
constexpr const char* kUpstreamPath = "/api/chat/completions";
constexpr const char* kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
// Goes into the settings and into every expected summary request body, so a match shows that the
// setting reaches the request.
constexpr std::int64_t kSummaryMaxTokens = 321;

// A message whose texts need no JSON escaping, so its canonical form can be written directly.
struct Message {
    std::string role;
    std::string content;
};

// Canonical form sorts members by name, so content comes before role. Nothing is escaped here: a
// text with a quote, a backslash, a control character or one of & < > would no longer match what
// the proxy writes.
std::string encode(const Message& m) { return R"({"content":")" + m.content + R"(","role":")" + m.role + R"("})"; }

// Joins elements that are already encoded, with no spaces, and an empty vector gives []. Both the
// size estimates and the expected bodies rest on these exact bytes.
std::string jsonList(const std::vector<std::string>& encoded) {
    std::string out = "[";
    for (std::size_t i = 0; i < encoded.size(); ++i) out += (i ? "," : "") + encoded[i];
    return out + "]";
}

// A quarter of the canonical list's bytes, brackets and commas included, rounded down: a list of
// 403 bytes counts as 100. The other members of the body are not counted.
std::int64_t estimate(const std::vector<std::string>& encoded) {
    return static_cast<std::int64_t>(jsonList(encoded).size() / 4);
}

// Canonical only for a body with exactly these two members, since messages sorts before model. A
// test with more members has to build its own expected text.
std::string chatBody(const std::vector<std::string>& encoded) {
    return R"({"messages":)" + jsonList(encoded) + R"(,"model":"m"})";
}

// The raw strings keep \n as a backslash and a letter, which is how the JSON text spells a line
// break. The count includes the system message, and the text goes in unescaped, so it must need no
// escaping.
std::string summaryMessage(std::int64_t count, const std::string& text) {
    return R"({"content":"[Zemtra-proxy: earlier conversation ()" + std::to_string(count) +
           R"( messages) compressed to summary]\n\n)" + text + R"(","role":"system"})";
}

std::string summaryReply(const std::string& text) {
    return R"({"choices":[{"message":{"content":")" + text + R"("}}]})";
}

// A system message, then user and assistant turns; the tag keeps conversations of different
// tests apart, since the proxy's summary cache lives as long as the process.
struct Conversation {
    std::vector<Message> messages;

    // The size counts the system message: 13 means one system message and turns 1 to 12, starting
    // with a user turn. A size of 0 still leaves the system message.
    Conversation(const std::string& tag, std::size_t size) {
        messages.push_back({"system", "Answer briefly and name the files you read."});
        for (std::size_t i = 1; i < size; ++i) messages.push_back(turn(tag, i));
    }

    // Odd positions are user turns and even ones assistant turns. The text depends on nothing but
    // the tag and the position, so a conversation grown later has the same beginning as one built
    // at full size, which a cached summary needs to be found again. Only user turns carry the tag.
    static Message turn(const std::string& tag, std::size_t i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 1) return {"user", "u" + n + " " + tag + ": what does src/part" + n + ".cpp do?"};
        return {"assistant", "a" + n + ": src/part" + n + ".cpp reads the settings and returns an error value."};
    }

    // Appends and never shortens or rewrites. The next position is the current length, so the
    // roles keep alternating.
    void grow(const std::string& tag, std::size_t size) {
        while (messages.size() < size) messages.push_back(turn(tag, messages.size()));
    }

    // Takes the half-open range [from, to); to must not exceed the number of messages, since
    // nothing checks it.
    std::vector<std::string> encoded(std::size_t from, std::size_t to) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < to; ++i) out.push_back(encode(messages[i]));
        return out;
    }
    std::vector<std::string> encoded() const { return encoded(0, messages.size()); }
    std::string body() const { return chatBody(encoded()); }

    // The text the summarizer gets for messages [from, to).
    std::string rendered(std::size_t from, std::size_t to) const {
        // Each message ends in a blank line, the last one too, and the summary request is compared
        // byte for byte, so that trailing break matters.
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += messages[i].role + ":\n" + messages[i].content + "\n\n";
        return out;
    }

    // The forwarded list: the system message, the summary of the first sumLen, the rest.
    std::vector<std::string> rebuilt(std::size_t sumLen, const std::string& summary) const {
        // sumLen counts the system message, which nevertheless stays in front unchanged. With 13
        // messages and sumLen 6, messages 1 to 5 give way to one summary and 6 to 12 follow, which
        // makes 9 entries.
        std::vector<std::string> out = {encode(messages[0]), summaryMessage(static_cast<std::int64_t>(sumLen), summary)};
        for (const auto& m : encoded(sumLen, messages.size())) out.push_back(m);
        return out;
    }

    // The key the proxy logs for this conversation sent to `upstream` for model "m" with this
    // Authorization.
    std::string key(const std::string& upstream, std::string_view authorization = {}) const {
        // The key comes from the proxy's own functions, so the tests don't fix its format. They do
        // rely on it staying the same when the conversation grows or when message 3 is edited.
        json::Value list;
        EXPECT_FALSE(json::parse(jsonList(encoded()), list));
        Headers headers;
        // An empty credential adds no header at all, which matches a client that sends no
        // Authorization.
        if (!authorization.empty()) headers.add("Authorization", std::string(authorization));
        return conversationKey(list.asArray(), conversationOwner(UpstreamUrl::parse(upstream), "m", credentialOf(headers)));
    }
};

// The saving is floored at zero, so a list that grew would show (-0). The dedup and err counts are
// fixed at 0, so this fits only conversations in which neither kind of edit happens.
std::string chatLine(std::size_t msgs, std::int64_t before, std::int64_t after, std::int64_t prune, std::int64_t cot,
                     std::int64_t sum) {
    return std::string("POST ") + kUpstreamPath + " msgs=" + std::to_string(msgs) + " est " + std::to_string(before) +
           "->" + std::to_string(after) + " (-" + std::to_string(std::max<std::int64_t>(before - after, 0)) +
           ") dedup=0 err=0 prune=" + std::to_string(prune) + " cot=" + std::to_string(cot) +
           " sum=" + std::to_string(sum);
}

// Summary requests go to the chat path too; the canonical body gives them away by its first member.
bool isSummaryRequest(const ReceivedRequest& request) {
    return request.body.starts_with(R"({"chat_template_kwargs":)");
}

class ChatCompressionTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // A fatal assertion only leaves the function it stands in, so without this check the setup
        // would carry on with a fixture whose base failed to start.
        if (HasFatalFailure()) return;
        applySettings(40);  // a dozen short messages cross it
        answerSummaries([](const ReceivedRequest&) { return Reply::json(200, summaryReply("S1")); });
        // Taken after the settings are applied, so that lines logged up to here don't turn up in a
        // test's first newLog().
        logMark_ = proxy.logMessages().size();
    }

    void TearDown() override {
        // Removes a fake summarizer. The failure test sets one and may leave early on a fatal
        // assertion, so the reset can't be left to the test body.
        proxy.summarizer().text = nullptr;
        ProxyTest::TearDown();
    }

    // Builds a whole new configuration and keeps only the port the proxy already listens on;
    // fields not set here take their defaults. A very high threshold leaves pruning as the only
    // stage that changes a body.
    void applySettings(std::int64_t compressThreshold) {
        Config config;
        config.Host = "127.0.0.1";
        config.Port = proxy.port();
        config.Upstreams = UpstreamMap{{"default", defaultUpstream.url("/api")}, {"local", localUpstream.url()}};
        config.CompressThreshold = compressThreshold;
        // A cached summary is redone once at least 3 more messages could go into it. With the last
        // 7 held back, 14 messages offer 7 against the 6 already covered and reuse it, while 16
        // offer 9 and refresh it.
        config.CompressEvery = 3;
        config.SummaryMaxTokens = kSummaryMaxTokens;
        proxy.server().Apply(config);
    }

    void answerSummaries(std::function<Reply(const ReceivedRequest&)> summaryAnswer) {
        // Replaces the upstream's handler as a whole. The answer function is captured by value
        // because the handler runs later, when requests arrive, long after this call has returned.
        defaultUpstream.setHandler([summaryAnswer](const ReceivedRequest& request) {
            return isSummaryRequest(request) ? summaryAnswer(request) : Reply::json(200, kChatReply);
        });
    }

    // Every call returns a new tag, also within one test, so separate loop rounds never meet each
    // other's cached summaries. A test that grows a conversation must call this once and keep the
    // result.
    std::string tag() const {
        static std::atomic<int> next{0};
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(next++);
    }

    HttpResponse sendChat(const std::string& body, Fields headers = {}, bool chunked = false) {
        return send({.method = "POST", .target = kClientPath, .headers = std::move(headers), .body = body,
                     .chunked = chunked});
    }

    // Log messages since the last call, without the routing line every request writes.
    std::vector<std::string> newLog() {
        const auto all = proxy.logMessages();
        std::vector<std::string> out;
        for (std::size_t i = logMark_; i < all.size(); ++i) {
            // The pattern needs spaces around the arrow and a URL after it, so the chat line with
            // its bare -> and the summary line ending in "-> 2-char summary" both stay in.
            if (all[i].find(" -> http://") == std::string::npos) out.push_back(all[i]);
        }
        // Reading moves the mark, so each line is returned once. A test that checks several
        // requests has to call this after each of them.
        logMark_ = all.size();
        return out;
    }

    // Returns the requests recorded since the last call, in order of arrival. When a summary was
    // needed it comes first and the chat request last, which is why tests look at received[0] and
    // received.back().
    std::vector<ReceivedRequest> newRequests() {
        auto all = defaultUpstream.requests();
        std::vector<ReceivedRequest> out(all.begin() + static_cast<std::ptrdiff_t>(requestMark_), all.end());
        requestMark_ = all.size();
        return out;
    }

    std::size_t logMark_ = 0;
    std::size_t requestMark_ = 0;
};

TEST_F(ChatCompressionTest, UntouchedBodiesArriveByteForByteWithTheirLength) {
    // Spaces, unsorted members, a bare & and numbers such as 0.70 and 1e3 make sure that a
    // re-encoding could not pass for the original. With eight messages only the system message
    // lies ahead of the protected last seven, so no turns are left to summarise.
    std::string spacedHistory = "{\"model\": \"m\", \"messages\": [\n";
    for (int i = 0; i < 8; ++i) {
        spacedHistory += std::string(i ? ",\n" : "") + "  {\"role\": \"" + (i == 0 ? "system" : i % 2 ? "user" : "assistant") +
                         "\", \"content\": \"turn " + std::to_string(i) + " & more\"}";
    }
    spacedHistory += "\n], \"temperature\": 0.70, \"max_tokens\": 1e3}";
    const std::string shortHistory =
        "{ \"model\" : \"m\",\n  \"messages\": [ {\"role\":\"user\", \"content\":\"a <b> & c\"} ],\n  \"top_p\": 1.0 }";
    struct Case {
        const char* what;
        std::string body;
        // How the client frames the body. The upstream must see the same framing in both cases.
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"short history", shortHistory, false},
        {"short history sent chunked", shortHistory, true},
        {"eight plain messages below every threshold", spacedHistory, true},
        {"null", "null", false},
        {"a list", R"([{"role":"user","content":"hi"}])", true},
        {"messages is a string", R"({"model":"m","messages":"hi"})", false},
        {"messages is empty", "{\"model\":\"m\", \"messages\": [ ] }", false},
        {"malformed", R"({"model":"m","messages":[{"role":"user")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse reply = sendChat(c.body, {}, c.chunked);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kChatReply);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::nullopt);

        const auto received = newRequests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].target, kUpstreamPath);
        EXPECT_EQ(received[0].body, c.body);
        // Even a body that came in chunks goes out with a Content-Length, so its size has to be
        // known before the request is sent on.
        EXPECT_FALSE(received[0].chunked);
        EXPECT_EQ(received[0].header("Content-Length"), std::to_string(c.body.size()));
        // A request that no stage changed writes no chat line; only the routing line appears, and
        // newLog() drops that.
        EXPECT_EQ(newLog(), std::vector<std::string>{});
    }
}

TEST_F(ChatCompressionTest, PrunedRequestArrivesAsCanonicalJson) {
    // Distinct bytes on both sides of each cut show an off-by-one.
    const std::string head = std::string(1499, 'h') + "H";
    // The output is 1500 characters to keep, 3001 to cut and 1500 to keep, 6001 in all. H and T
    // are the kept characters next to the cuts, x and y the removed ones.
    const std::string middle = "x" + std::string(2999, 'm') + "y";
    const std::string tail = "T" + std::string(1499, 't');
    const std::string output = head + middle + tail;
    ASSERT_EQ(output.size(), 6001u);

    std::string sent = "{ \"model\": \"m\", \"temperature\": 0.70,\n  \"messages\": [\n"
                       "    {\"role\": \"user\", \"content\": \"List files & sizes <bytes>\"},\n"
                       "    {\"role\": \"assistant\", \"content\": null, \"reasoning_content\": \"think\", "
                       "\"tool_calls\": [{\"id\": \"c1\", \"type\": \"function\", "
                       "\"function\": {\"name\": \"ls\", \"arguments\": \"{\\\"path\\\":\\\".\\\"}\"}}]},\n"
                       "    {\"role\": \"tool\", \"tool_call_id\": \"c1\", \"content\": \"" + output + "\"}";
    std::vector<std::string> tailMessages;
    // Adds messages 3 to 9, exactly the seven at the end that pruning leaves alone. The tool
    // output at position 2 is therefore the last message that may still be edited.
    for (int i = 3; i < 10; ++i) {
        const std::string role = i % 2 ? "assistant" : "user";
        sent += ",\n    {\"role\": \"" + role + "\", \"content\": \"turn " + std::to_string(i) + "\"}";
        tailMessages.push_back(R"({"content":"turn )" + std::to_string(i) + R"(","role":")" + role + R"("})");
    }
    sent += "\n  ],\n  \"max_tokens\": 1e3 }";

    const std::string user = R"({"content":"List files \u0026 sizes \u003cbytes\u003e","role":"user"})";
    // Sorting applies at every depth: function, id and type inside the call, arguments and name
    // inside the function. The arguments value is itself a string of JSON and keeps its inner
    // text.
    const std::string calls =
        R"("tool_calls":[{"function":{"arguments":"{\"path\":\".\"}","name":"ls"},"id":"c1","type":"function"}]})";
    // The list before pruning, in canonical form rather than as sent, because the logged estimate
    // is taken from canonical bytes and leaves out the client's spacing.
    std::vector<std::string> before = {user, R"({"content":null,"reasoning_content":"think","role":"assistant",)" + calls,
                                       R"({"content":")" + output + R"(","role":"tool","tool_call_id":"c1"})"};
    // Only the reasoning trace and the middle of the tool output go. The null content and the tool
    // call stay, so the tool message still refers to a call that exists.
    std::vector<std::string> after = {user, R"({"content":null,"role":"assistant",)" + calls,
                                      R"({"content":"[Zemtra: tool output pruned, was 6001 chars]\n)" + head +
                                          "\\n\xE2\x80\xA6\\n" + tail + R"(","role":"tool","tool_call_id":"c1"})"};
    for (const auto& m : tailMessages) {
        before.push_back(m);
        after.push_back(m);
    }
    // The top-level members are sorted too, while 1e3 and 0.70 keep the spelling the client gave
    // them.
    const std::string expected =
        R"({"max_tokens":1e3,"messages":)" + jsonList(after) + R"(,"model":"m","temperature":0.70})";

    applySettings(1 << 20);  // pruning alone
    // The counter is running when the test starts, so the test compares the difference and not the
    // value.
    const std::int64_t savedBefore = proxy.counters().SavedEstTok.load();
    const HttpResponse reply = sendChat(sent);
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.body, kChatReply);
    EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::nullopt);

    const auto received = newRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, expected);
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(expected.size()));

    const std::int64_t b = estimate(before), a = estimate(after);
    // chatLine() hides a negative saving behind a zero, so the test first makes sure that the list
    // really shrank.
    ASSERT_GT(b, a);
    EXPECT_EQ(newLog(), std::vector<std::string>{chatLine(10, b, a, 1, 1, 0)});
    EXPECT_EQ(proxy.counters().SavedEstTok.load() - savedBefore, b - a);
}

TEST_F(ChatCompressionTest, FirstSummaryIsAskedOfTheUpstreamOnTheChatPath) {
    for (const std::optional<std::string>& authorization : {std::optional<std::string>("Bearer sk-test"),
                                                           std::optional<std::string>()}) {
        SCOPED_TRACE(authorization.value_or("no Authorization"));
        // The summary ends before the last 7 messages (keepLast + 1, the tail pruning protects):
        // it holds the system head and a span of 5.
        const Conversation chat(tag(), 13);
        Fields headers;
        if (authorization) headers.emplace_back("Authorization", *authorization);
        const std::int64_t compressionsBefore = proxy.counters().Compressions.load();

        const HttpResponse reply = sendChat(chat.body(), headers);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), "6");

        const auto received = newRequests();
        ASSERT_EQ(received.size(), 2u);
        const ReceivedRequest& summary = received[0];
        EXPECT_EQ(summary.method, "POST");
        EXPECT_EQ(summary.target, kUpstreamPath);
        // The system message is counted among the 6 but not sent for summarising: the text covers
        // messages 1 to 5.
        EXPECT_EQ(summary.body, summaryRequestBody("m", chat.rendered(1, 6), kSummaryMaxTokens));
        EXPECT_EQ(summary.header("Content-Type"), "application/json");
        // Both sides are optional, so in the round without a credential this demands that the
        // header be absent and not merely empty.
        EXPECT_EQ(summary.header("Authorization"), authorization);

        const auto rebuilt = chat.rebuilt(6, "S1");
        EXPECT_EQ(received[1].target, kUpstreamPath);
        EXPECT_EQ(received[1].body, chatBody(rebuilt));
        EXPECT_EQ(received[1].header("Authorization"), authorization);

        const std::string session =
            "[compress] session " + chat.key(defaultUpstream.url("/api"), authorization.value_or("")) + ": ";
        // The line says 6 messages, counting the system message, while its estimate covers only
        // messages 1 to 5. The 2 characters are the length of S1, and the final line counts the 9
        // entries of the rebuilt list.
        EXPECT_EQ(newLog(), (std::vector<std::string>{
                                session + "summarizing 6 messages (~" + std::to_string(estimate(chat.encoded(1, 6))) +
                                    " est tokens) with model m ...",
                                session + "6 messages -> 2-char summary",
                                chatLine(rebuilt.size(), estimate(chat.encoded()), estimate(rebuilt), 0, 0, 6)}));
        EXPECT_EQ(proxy.counters().Compressions.load() - compressionsBefore, 1);
    }
}

TEST_F(ChatCompressionTest, CachedSummaryIsReusedRefreshedAndDroppedOnEdit) {
    // Shared with the handler, which the upstream may still hold after this function ends, and
    // atomic because requests are answered on other threads.
    auto answered = std::make_shared<std::atomic<int>>(0);
    answerSummaries([answered](const ReceivedRequest&) {
        return Reply::json(200, summaryReply("S" + std::to_string(++*answered)));
    });
    const std::string conversationTag = tag();
    Conversation chat(conversationTag, 13);
    // Computed once from the first 13 messages and expected in every step: growing or editing the
    // conversation must not move it to another session.
    const std::string session = "[compress] session " + chat.key(defaultUpstream.url("/api")) + ": ";

    struct Step {
        const char* what;
        std::size_t size;
        bool editEarlyMessage;
        // Size minus 7 whenever a summary is made: 13 gives 6 and 16 gives 9. The reuse step stays
        // at 6 although 14 messages would allow 7.
        std::size_t sumLen;
        std::string summary;                     // the text in the forwarded summary message
        std::optional<std::string> summaryText;  // text sent for summarising, none when reused
        std::vector<std::string> compressLog;
    };
    // Every step keeps the last 7 messages out of the summary; compressEvery is 3.
    Conversation edited = chat;
    edited.grow(conversationTag, 16);
    // Message 3 lies inside the part already summarised, so the stored summary no longer describes
    // this history and must not be extended.
    edited.messages[3].content += " (edited)";
    Conversation grown = chat;
    grown.grow(conversationTag, 16);
    // On a refresh only messages 6 to 8 are sent, together with the old summary, and the log says
    // 3 messages. Its estimate still covers everything from message 1 to 8. After the edit,
    // nothing of S2 may be used and the full text goes out again.
    const std::vector<Step> steps = {
        {"first summary", 13, false, 6, "S1", chat.rendered(1, 6),
         {session + "summarizing 6 messages (~" + std::to_string(estimate(grown.encoded(1, 6))) +
              " est tokens) with model m ...",
          session + "6 messages -> 2-char summary"}},
        {"one message more reuses it", 14, false, 6, "S1", std::nullopt, {}},
        {"two more than that refresh it", 16, false, 9, "S2",
         "Existing summary of earlier messages:\nS1\n\nMessages since then, to fold into an updated summary:\n" +
             grown.rendered(6, 9),
         {session + "summarizing 3 messages (~" + std::to_string(estimate(grown.encoded(1, 9))) +
              " est tokens) with model m ...",
          session + "9 messages -> 2-char summary"}},
        {"an edited early message starts over", 16, true, 9, "S3", edited.rendered(1, 9),
         {session + "history before summary changed, resetting",
          session + "summarizing 9 messages (~" + std::to_string(estimate(edited.encoded(1, 9))) +
              " est tokens) with model m ...",
          session + "9 messages -> 2-char summary"}},
    };
    // The steps build on the summary the previous one left in the cache, so they can't be
    // reordered or run alone.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        Conversation sent = step.editEarlyMessage ? edited : grown;
        // Both sources hold 16 messages, so this only ever shortens the copy.
        sent.messages.resize(step.size);

        const HttpResponse reply = sendChat(sent.body());
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(step.sumLen));

        const auto received = newRequests();
        ASSERT_EQ(received.size(), step.summaryText ? 2u : 1u);
        if (step.summaryText) {
            EXPECT_TRUE(isSummaryRequest(received[0]));
            EXPECT_EQ(received[0].body, summaryRequestBody("m", *step.summaryText, kSummaryMaxTokens));
        }
        const auto rebuilt = sent.rebuilt(step.sumLen, step.summary);
        EXPECT_EQ(received.back().body, chatBody(rebuilt));

        // The chat line comes last, and it is written for a reused summary as well, since the
        // forwarded body differs from the one received.
        auto log = step.compressLog;
        log.push_back(chatLine(rebuilt.size(), estimate(sent.encoded()), estimate(rebuilt), 0, 0,
                               static_cast<std::int64_t>(step.sumLen)));
        EXPECT_EQ(newLog(), log);
    }
}

TEST_F(ChatCompressionTest, FailedSummaryLeavesTheRequestAsSent) {
    const std::string failurePrefix = "FAILED, forwarding this request uncompressed: ";
    // The content holds nothing but white space and the reasoning text is empty, so no usable
    // summary remains. The reported error is expected to quote this whole response.
    const std::string blank = R"({"choices":[{"message":{"content":" \n ","reasoning_content":""}}]})";
    struct Seen {
        std::string scheme, host, path, model, authorization;
    };
    auto seen = std::make_shared<Seen>();
    const SummarizeFn slowFailure = [seen](const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                           std::string_view, std::string_view authorization, std::stop_token) {
        *seen = {upstream.scheme, upstream.host, std::string(path), std::string(model), std::string(authorization)};
        // Makes the failure arrive late instead of at once. The chat request has to wait for it
        // and then still go out.
        std::this_thread::sleep_for(200ms);
        return SummaryResult{{}, Error("Operation timed out after 120000 milliseconds with 0 bytes received")};
    };
    struct Case {
        const char* what;
        Reply upstreamAnswer;  // for the real summarizer
        SummarizeFn fake;      // replaces it when set
        std::string error;     // the reported error, or its start when the JSON reader words it
        bool errorIsPrefix;
    };
    const std::vector<Case> cases = {
        {"status 500", Reply::text(500, "boom"), nullptr, "upstream 500 Internal Server Error: boom", false},
        {"200 that is not JSON", Reply::json(200, "summary: none"), nullptr, "", true},
        {"200 with blank texts", Reply::json(200, blank), nullptr, "empty summary (response: " + blank + ")", false},
        {"summarizer timing out", Reply::json(200, summaryReply("unused")), slowFailure,
         "Operation timed out after 120000 milliseconds with 0 bytes received", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.summarizer().text = c.fake;  // none: the upstream's model
        // Each case replaces the handler. For the case with a fake summarizer this answer must
        // never be used, which the count of a single upstream request confirms.
        answerSummaries([reply = c.upstreamAnswer](const ReceivedRequest&) { return reply; });
        const Conversation chat(tag(), 13);
        const std::int64_t compressionsBefore = proxy.counters().Compressions.load();

        const HttpResponse reply = sendChat(chat.body(), {{"Authorization", "Bearer sk-x"}});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kChatReply);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::nullopt);

        const auto received = newRequests();
        ASSERT_EQ(received.size(), c.fake ? 1u : 2u);
        if (!c.fake) {
            EXPECT_TRUE(isSummaryRequest(received[0]));
        }
        EXPECT_EQ(received.back().body, chat.body());
        EXPECT_EQ(proxy.counters().Compressions.load(), compressionsBefore);

        const std::string session = "[compress] session " + chat.key(defaultUpstream.url("/api"), "Bearer sk-x") + ": ";
        const auto log = newLog();
        // Just the start and the failure: the body went out unchanged, so there is no chat line.
        // The check is fatal because the next lines index both entries.
        ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0], session + "summarizing 6 messages (~" + std::to_string(estimate(chat.encoded(1, 6))) +
                              " est tokens) with model m ...");
        if (c.errorIsPrefix) {
            const std::string lead = session + failurePrefix;
            EXPECT_EQ(log[1].substr(0, lead.size()), lead);
            EXPECT_GT(log[1].size(), lead.size()) << "no reason given";
            // An answer that isn't JSON must be reported as unreadable and not be mistaken for a
            // readable one with no text.
            EXPECT_EQ(log[1].find("empty summary"), std::string::npos) << log[1];
        } else {
            EXPECT_EQ(log[1], session + failurePrefix + c.error);
        }
    }
    // The fake saw the request as the real summarizer would have.
    EXPECT_EQ(seen->scheme, "http");
    EXPECT_EQ(seen->host, "127.0.0.1:" + std::to_string(defaultUpstream.port()));
    EXPECT_EQ(seen->path, kUpstreamPath);
    EXPECT_EQ(seen->model, "m");
    EXPECT_EQ(seen->authorization, "Bearer sk-x");
}

TEST_F(ChatCompressionTest, SimultaneousFirstRequestsShareOneSummary) {
    auto gate = std::make_shared<Gate>();
    answerSummaries([gate](const ReceivedRequest&) {
        Reply reply = Reply::json(200, "");
        // The body is the gate followed by the summary text, so the summary stays incomplete until
        // the test opens the gate.
        reply.body = {gate, summaryReply("S1")};
        return reply;
    });
    const Conversation chat(tag(), 13);
    const std::int64_t compressionsBefore = proxy.counters().Compressions.load();

    HttpResponse replies[2];
    std::thread clients[2];
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes only its own reply, and the replies are read after both joins.
    for (int i = 0; i < 2; ++i) clients[i] = std::thread([&, i] { replies[i] = sendChat(chat.body()); });

    // Both requests are inside the proxy and the first summary is held: a second summary
    // request would show up now.
    const std::string routed = std::string("POST ") + kClientPath + " -> ";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto routedCount = [&] {
        int n = 0;
        for (const auto& m : proxy.logMessages()) n += m.starts_with(routed) ? 1 : 0;
        return n;
    };
    while (routedCount() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The checks from here to the joins are deliberately non-fatal: leaving the test with threads
    // still joinable would end the whole process.
    EXPECT_EQ(routedCount(), 2);
    EXPECT_TRUE(defaultUpstream.waitForRequests(1, 5s));
    // Expects the wait to run out. For 300 ms neither a second summary request nor one of the two
    // chat requests may reach the upstream.
    EXPECT_FALSE(defaultUpstream.waitForRequests(2, 300ms)) << "a second request went upstream during the summary";
    // Has to come before the joins, since both clients are waiting for the summary that the gate
    // holds back.
    gate->open();
    for (auto& client : clients) client.join();

    const std::string expected = chatBody(chat.rebuilt(6, "S1"));
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), "6");
    }
    const auto received = newRequests();
    // One summary and two chat requests. Which client's request arrives first is open, but both
    // expect the same bytes, so the order doesn't matter.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(isSummaryRequest(received[0]));
    EXPECT_EQ(received[1].body, expected);
    EXPECT_EQ(received[2].body, expected);
    EXPECT_EQ(proxy.counters().Compressions.load() - compressionsBefore, 1);
}

}  // namespace
}  // namespace zemtra::test
