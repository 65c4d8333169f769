// The compression notice in replies to chat requests that just got a fresh summary, and the
// replies that must pass through untouched.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/replies/notify_writer.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra::test {
namespace {

// Sends conversations long enough to be compressed through the proxy and compares what comes back,
// byte for byte, with a body worked out beforehand. The summarizer is replaced by a stub that
// returns a fixed text and counts its calls, and the default upstream gives a scripted reply, so
// the proxy's own work is what varies. Conversation writes the request and predicts the list the
// proxy forwards; the fixture derives the notice's numbers from both. Settings and the upstream
// reply must be in place before a chat is sent, and the expected notice is asked for afterwards,
// because it waits for that chat's log line.
constexpr const char* kSummary = "S1";

// A system message and turns whose texts need no JSON escaping, so the canonical lists the
// estimates are taken of can be written directly.
struct Conversation {
    // One canonical JSON object for each message, in order. Tests may shorten it before sending,
    // and the body and both estimates follow.
    std::vector<std::string> encoded;

    // Message 0 is the system message, odd ones are user turns and even ones assistant turns. Only
    // user turns carry the tag, which is enough to make the conversation distinct.
    Conversation(const std::string& tag, std::size_t size) {
        encoded.push_back(message("system", "Answer briefly."));
        for (std::size_t i = 1; i < size; ++i) {
            const std::string n = std::to_string(i);
            encoded.push_back(i % 2 ? message("user", "u" + n + " " + tag + ": explain src/part" + n + ".cpp")
                                    : message("assistant", "a" + n + ": it parses settings and reports errors."));
        }
    }

    // The members stand in alphabetical order, as in the canonical form. The content goes in raw,
    // so a quote or backslash in it would break the JSON.
    static std::string message(const std::string& role, const std::string& content) {
        return R"({"content":")" + content + R"(","role":")" + role + R"("})";
    }
    static std::string list(const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
    }

    std::string body() const { return R"({"messages":)" + list(encoded) + R"(,"model":"m"})"; }

    // The forwarded list after a summary of the first sumLen messages.
    std::vector<std::string> rebuilt(std::size_t sumLen) const {
        // The system message stays word for word although sumLen counts it; one system message
        // with the summary follows, then everything from index sumLen on. With 13 messages and
        // sumLen 6 that is 1 + 1 + 7 = 9. The \n\n sits in a raw string, so it is the JSON escape
        // and not two line breaks.
        std::vector<std::string> out = {encoded[0], R"({"content":"[Zemtra-proxy: earlier conversation ()" +
                                                        std::to_string(sumLen) +
                                                        R"( messages) compressed to summary]\n\n)" + kSummary +
                                                        R"(","role":"system"})"};
        // sumLen must not exceed the number of messages, or the range is invalid.
        out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(sumLen), encoded.end());
        return out;
    }

    // A quarter of the list's bytes, brackets and commas included, rounded down: 403 bytes give
    // 100. The log line and the notice must show this same number, so the list has to match the
    // proxy's to within that rounding.
    std::int64_t estimateBefore() const { return static_cast<std::int64_t>(list(encoded).size() / 4); }
    std::int64_t estimateAfter(std::size_t sumLen) const {
        return static_cast<std::int64_t>(list(rebuilt(sumLen)).size() / 4);
    }
};

// Thirteen messages: the summary ends before the last 7 (keepLast 6 + 1, the tail pruning
// protects), so it stands for the first 6.
constexpr std::size_t kSize = 13;
constexpr std::size_t kSumLen = 6;

class ChatNoticeTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the set-up would go on with a proxy that may not have started.
        if (HasFatalFailure()) return;
        applySettings(true);
        summaries_ = std::make_shared<std::atomic<int>>(0);
        // The stub holds its own share of the counter, so the count stays valid for as long as the
        // stub does. It is atomic because the stub can run on a thread other than the test's.
        proxy.summarizer().text = [calls = summaries_](const UpstreamUrl&, std::string_view, std::string_view, std::string_view,
                                         std::string_view, std::stop_token) {
            ++*calls;
            return SummaryResult{kSummary, {}};
        };
    }

    void TearDown() override {
        proxy.summarizer().text = nullptr;
        ProxyTest::TearDown();
    }

    // Starts from the fixture's configuration on each call, so nothing of an earlier call carries
    // over. The threshold is low enough for kSize short messages to bring on a summary.
    void applySettings(std::optional<bool> notify) {
        Config config = fixtureConfig();
        config.CompressThreshold = 40;
        config.Notify = notify;
        proxy.server().Apply(config);
    }

    Conversation conversation(std::size_t size = kSize) const {
        // Shared by all tests in the process, so no conversation repeats an earlier one and picks
        // up its summary by accident.
        static std::atomic<int> next{0};
        return Conversation(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                                std::to_string(next++),
                            size);
    }

    HttpResponse sendChat(const Conversation& chat) {
        return send({.method = "POST", .target = "/v1/chat/completions", .body = chat.body()});
    }

    // The notice for a fresh summary of this conversation, its numbers checked against the log.
    std::string expectedNotice(const Conversation& chat) {
        const std::string before = std::to_string(chat.estimateBefore());
        const std::string after = std::to_string(chat.estimateAfter(kSumLen));
        // The closing space keeps a shorter number from matching the start of a longer one: "->12
        // " is not found in "->123 ".
        const std::string est = " est " + before + "->" + after + " ";
        // For kSize messages this looks for "msgs=9" and the two estimates. A missing line fails
        // the test, but the notice is still returned, so the body comparison runs too.
        EXPECT_TRUE(proxy.waitForLog("msgs=" + std::to_string(chat.rebuilt(kSumLen).size()) + est))
            << "no chat log line with" << est;
        // The escapes are the UTF-8 bytes of a long dash and a right arrow; the log line has a
        // plain "->" instead.
        return "[Zemtra-proxy: context compressed \xE2\x80\x94 " + std::to_string(kSumLen) +
               " older messages summarized, est " + before + "\xE2\x86\x92" + after + " tokens]";
    }

    std::shared_ptr<std::atomic<int>> summaries_;
};

TEST_F(ChatNoticeTest, EventStreamStartsWithTheNoticeEvent) {
    const std::string events =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":"
        "\"lo\"}}]}\n\ndata: [DONE]\n\n";
    struct Case {
        const char* what;
        Reply reply;
    };
    // The cut at byte 40 falls inside the first event, between "H" and "el", so the notice has to
    // come out whole ahead of a partial event.
    const std::vector<Case> cases = {
        {"chunked", Reply::stream().chunk(events.substr(0, 40)).chunk(events.substr(40))},
        {"with a length of its own", Reply::text(200, events, "text/event-stream")},
        {"with a charset", Reply::stream(200, "text/event-stream; charset=utf-8").chunk(events)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(c.reply);
        const Conversation chat = conversation();

        const HttpResponse reply = sendChat(chat);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(kSumLen));
        // The added event makes the body longer than any length the upstream gave, as the second
        // case does, so that length must not be passed on.
        EXPECT_EQ(reply.header("Content-Length"), std::nullopt);
        const std::string event = noticeEvent(expectedNotice(chat));
        EXPECT_EQ(reply.body, event + events);
    }
}

// Adding the notice rewrites the JSON in canonical form: members sorted, spaces dropped, < and >
// escaped. Array order and number spellings such as 0.70 and 1e0 stay, and the second choice gets
// no notice.
TEST_F(ChatNoticeTest, JsonReplyCarriesTheNoticeInItsFirstReasoning) {
    struct Case {
        const char* what;
        std::string firstMessage;          // as the upstream sends it
        std::string expectedFirstMessage;  // canonical, with NOTICE standing for the notice
    };
    // Existing reasoning follows the notice after two line breaks; absent or null reasoning leaves
    // the notice with a single one.
    const std::vector<Case> cases = {
        {"reasoning present", R"({"role": "assistant", "content": "Done <ok>", "reasoning_content": "R"})",
         R"({"content":"Done \u003cok\u003e","reasoning_content":"NOTICE\n\nR","role":"assistant"})"},
        {"reasoning absent", R"({"role": "assistant", "content": "Done"})",
         R"({"content":"Done","reasoning_content":"NOTICE\n","role":"assistant"})"},
        {"reasoning null", R"({"role": "assistant", "content": "Done", "reasoning_content": null})",
         R"({"content":"Done","reasoning_content":"NOTICE\n","role":"assistant"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(Reply::json(
            200, "{\"id\": \"chatcmpl-1\", \"object\": \"chat.completion\", \"created\": 1700000000, \"model\": \"m\",\n"
                 " \"choices\": [{\"index\": 0, \"message\": " + c.firstMessage + ", \"finish_reason\": \"stop\"},\n"
                 "   {\"index\": 1, \"message\": {\"role\": \"assistant\", \"content\": \"alt\"}, \"finish_reason\": null}],\n"
                 " \"usage\": {\"prompt_tokens\": 12, \"completion_tokens\": 3, \"total_tokens\": 15},"
                 " \"temperature\": 0.70, \"top_p\": 1e0}"));
        const Conversation chat = conversation();

        const HttpResponse reply = sendChat(chat);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(kSumLen));
        EXPECT_EQ(reply.header("Content-Type"), "application/json");

        std::string first = c.expectedFirstMessage;
        first.replace(first.find("NOTICE"), 6, expectedNotice(chat));
        const std::string expected =
            R"({"choices":[{"finish_reason":"stop","index":0,"message":)" + first +
            R"(},{"finish_reason":null,"index":1,"message":{"content":"alt","role":"assistant"}}],)"
            R"("created":1700000000,"id":"chatcmpl-1","model":"m","object":"chat.completion","temperature":0.70,)"
            R"("top_p":1e0,"usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})";
        EXPECT_EQ(reply.body, expected);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(expected.size()));
    }
}

TEST_F(ChatNoticeTest, RepliesWithoutANoticePassUnchanged) {
    const std::string spacedJson =
        "{\"choices\": [{\"index\": 0, \"message\": {\"role\": \"assistant\", \"content\": \"hi\"}}],"
        " \"temperature\": 0.70}";
    const std::string events = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
    // Arbitrary bytes behind a gzip header; NUL and high bytes included.
    const char compressed[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\x00{\"choices\":[]}\x80\x01";
    // The explicit size keeps the NUL bytes and drops only the literal's terminator. Built from
    // the pointer alone, the string would end after three bytes.
    const std::string gzipped(compressed, sizeof compressed - 1);
    struct Case {
        const char* what;
        bool notify;
        bool reusesSummary;  // a first request of the conversation made the summary already
        Reply reply;
        int status;
        std::string body;
        std::optional<std::string> contentEncoding;
    };
    const std::vector<Case> cases = {
        {"notices off, JSON", false, false, Reply::json(200, spacedJson), 200, spacedJson, std::nullopt},
        {"notices off, event stream", false, false, Reply::stream().chunk(events), 200, events, std::nullopt},
        {"summary reused", true, true, Reply::json(200, spacedJson), 200, spacedJson, std::nullopt},
        {"status 400", true, false, Reply::json(400, "{\"error\": {\"message\": \"bad <input>\", \"code\": 400}}"), 400,
         "{\"error\": {\"message\": \"bad <input>\", \"code\": 400}}", std::nullopt},
        {"content-encoded", true, false, Reply::json(200, gzipped).header("Content-Encoding", "gzip"), 200, gzipped,
         "gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Applied for each case, since the first two turn notices off and the setting would
        // otherwise last into the next ones.
        applySettings(c.notify);
        defaultUpstream.setReply(c.reply);
        // The reuse case needs one message more, so that removing the last leaves a kSize
        // conversation with the same beginning to make the summary first.
        Conversation chat = conversation(c.reusesSummary ? kSize + 1 : kSize);
        if (c.reusesSummary) {
            Conversation first = chat;
            first.encoded.pop_back();
            const HttpResponse made = sendChat(first);
            ASSERT_TRUE(made.ok()) << made.error;
            // The upstream sends the same reply to both requests, so a differing body here shows
            // that the first one got the notice.
            ASSERT_NE(made.body, c.body) << "the request that made the summary got no notice";
        }
        // Read after any preparing request, so the difference counts only the request under test.
        const int summariesBefore = summaries_->load();

        const HttpResponse reply = sendChat(chat);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(summaries_->load() - summariesBefore, c.reusesSummary ? 0 : 1);
        // A summary was used, so only the reply decides that no notice goes out.
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(kSumLen));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // The event stream case is left out because its reply is not framed by a length.
        if (c.reply.framing == Reply::Framing::ContentLength) {
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
        }
        EXPECT_EQ(reply.header("Content-Encoding"), c.contentEncoding);
    }
}

}  // namespace
}  // namespace zemtra::test
