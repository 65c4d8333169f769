// Messages conversations summarised through the real proxy lose nothing: the person's words and
// images beside tool results, a server tool's use and its result (never parted), and the
// server's own compaction, which stays in front as the start of the history.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/compression/raw_list.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra::test {
namespace {

// Runs Messages conversations through a live proxy set to compress early, then reads what the mock
// upstream received. Conversation gathers each message as raw JSON text and body() sends it as it
// stands, so a forwarded element can be compared with the client's own bytes. SetUp must put the
// strict handler and the low threshold in place before a test sends anything. summarised() returns
// the requests one send caused, and elements() cuts a forwarded list back into its texts.
std::string quoted(const std::string& text) { return json::toCanonical(json::Value(text)); }

// The id is pasted in unescaped and names the file too: a1 reads a1.cpp. It must hold nothing that
// JSON would escape.
std::string toolUse(const std::string& id) {
    return R"({"type":"tool_use","id":")" + id + R"(","name":"read","input":{"path":")" + id + R"(.cpp"}})";
}
// Ending with the id keeps the outputs of different rounds distinct, so none is a duplicate of
// another.
std::string toolResult(const std::string& id) {
    return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + quoted(std::string(400, 'r') + id) + "}";
}
const std::string kImageData =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
// Built from kImageData at start-up, so it must stay below it: globals of one file are initialised
// in the order they are written.
const std::string kImage =
    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + kImageData + "\"}}";

struct Conversation {
    std::vector<std::string> messages;
    bool system = false;
    // content is ready JSON, either a quoted string or a block list with its brackets; assistant()
    // adds the brackets itself.
    Conversation& user(const std::string& content) {
        messages.push_back(R"({"role":"user","content":)" + content + "}");
        return *this;
    }
    Conversation& assistant(const std::string& blocks) {
        messages.push_back(R"({"role":"assistant","content":[)" + blocks + "]}");
        return *this;
    }
    // Adds two messages, a call and its answer. beside is pasted in after the result inside the
    // same list, so it has to be empty or begin with a comma.
    Conversation& round(const std::string& id, const std::string& beside = "") {
        return assistant(toolUse(id)).user("[" + toolResult(id) + beside + "]");
    }
    std::string body() const {
        std::string list;
        for (std::size_t i = 0; i < messages.size(); ++i) list += (i ? ", " : "") + messages[i];
        return R"({"model":"m","max_tokens":4096,)" + std::string(system ? R"("system":"You are an agent.",)" : "") +
               R"("messages":[)" + list + "]}";
    }
};

class MessagesBlocksTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // A fatal failure in the base SetUp does not end this function, so it is checked before
        // the upstream and the proxy are used.
        if (HasFatalFailure()) return;
        defaultUpstream.setHandler(strictNativeHandler("S"));
        Config config;
        config.Host = "127.0.0.1";
        config.Port = proxy.port();
        config.Upstreams = fixtureUpstreams();
        config.CompressThreshold = 100;
        proxy.server().Apply(config);
    }

    // Sends the conversation; the requests the upstream got for it: a summary request, then the
    // forwarded one, which the strict upstream served.
    std::vector<ReceivedRequest> summarised(const Conversation& c) {
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST", .target = "/v1/messages", .body = c.body()});
        // The checks are non-fatal because gtest's ASSERT macros return without a value, which
        // this function cannot do.
        EXPECT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_TRUE(reply.header("X-Zemtra-Compressed").has_value());
        const auto all = defaultUpstream.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    // A list that cannot be found gives an empty vector, so callers check the size before they
    // index.
    static std::vector<std::string> elements(const std::string& body) {
        const auto raw = findRawList(body, "messages");
        std::vector<std::string> out;
        if (raw)
            for (const ByteSpan& span : raw->elements) out.push_back(body.substr(span.begin, span.end - span.begin));
        return out;
    }
};

TEST_F(MessagesBlocksTest, WordsAndImagesBesideToolResultsSurviveTheSummary) {
    Conversation c;
    c.user(quoted("Fix the parser."));
    c.round("a1", R"(,{"type":"text","text":"<queued>Also check the README</queued>"})");
    c.round("a2", R"(,{"type":"text","text":"Look at this screenshot."},)" + kImage);
    // Makes 1 + 8 * 2 = 17 messages, with rounds a1 and a2 at the old end.
    for (int i = 3; i < 9; ++i) c.round("a" + std::to_string(i));
    const std::vector<ReceivedRequest> got = summarised(c);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(isNativeSummaryRequest(got[0]));
    // The words went to the summary; the image, with the words beside it, goes on upstream.
    EXPECT_NE(got[0].body.find("Also check the README"), std::string::npos);
    EXPECT_NE(got[1].body.find(kImageData), std::string::npos);
    EXPECT_NE(got[1].body.find("Look at this screenshot."), std::string::npos);
    // The result of a2 was folded away while its neighbours stayed, so its message was split
    // rather than kept whole.
    EXPECT_EQ(got[1].body.find(R"("tool_use_id":"a2")"), std::string::npos);
}

TEST_F(MessagesBlocksTest, ServerToolUseAndItsResultAreNeverParted) {
    // The result comes in a later assistant message (the turn was paused); the summary's cut
    // falls at every place around the pair in turn (a top-level system shifts it by one).
    int summaries = 0;
    for (int extra = 0; extra < 4; ++extra) {
        for (int rounds = 0; rounds < 5; ++rounds) {
            SCOPED_TRACE(std::to_string(extra) + " extra, " + std::to_string(rounds) + " rounds");
            // The tag sets each conversation apart from its first message on, so none begins like
            // one sent before.
            const std::string tag = std::to_string(extra) + "-" + std::to_string(rounds);
            Conversation c;
            c.system = extra % 2 == 1;
            c.user(quoted("Search the web for the parser bug " + tag + ". " + std::string(600, 'x')));
            c.assistant(R"({"type":"text","text":"Searching."},{"type":"server_tool_use","id":"srv_)" + tag +
                        R"(","name":"web_search","input":{"query":"parser bug"}})");
            c.assistant(R"({"type":"web_search_tool_result","tool_use_id":"srv_)" + tag +
                        R"(","content":[{"type":"web_search_result","url":"https://example.test","title":"Bug","encrypted_content":"e"}]},{"type":"text","text":"Found it."})");
            c.user(quoted("Go on."));
            if (extra >= 2) c.assistant(R"({"type":"text","text":"Which file first?"})").user(quoted("parse.cpp"));
            for (int i = 0; i < rounds; ++i) c.round("r" + tag + "_" + std::to_string(i));
            // Sent directly, not through summarised(), since the shorter conversations may go out
            // uncompressed.
            const std::size_t before = defaultUpstream.requestCount();
            const HttpResponse reply = send({.method = "POST", .target = "/v1/messages", .body = c.body()});
            ASSERT_TRUE(reply.ok()) << reply.error;
            EXPECT_EQ(reply.status, 200) << reply.body;
            summaries += reply.header("X-Zemtra-Compressed").has_value();
            const std::string forwarded = defaultUpstream.requests().back().body;
            // Compares two absences: both blocks gone or both there passes, one without the other
            // fails.
            EXPECT_EQ(forwarded.find("server_tool_use") == std::string::npos,
                      forwarded.find("web_search_tool_result") == std::string::npos);
            EXPECT_GT(defaultUpstream.requestCount(), before);
        }
    }
    // Without summaries the check above would hold trivially; at least 4 of the 20 conversations
    // must be compressed.
    EXPECT_GT(summaries, 3);
}

TEST_F(MessagesBlocksTest, ACompactionStaysInFrontAsTheStartOfTheHistory) {
    Conversation c;
    c.user(quoted("Port the build to the new toolchain."));
    c.round("c0");
    // This message has index 3, after the first user text and the two messages of c0; indexes 0 to
    // 3 must come out unchanged.
    c.assistant(R"({"type":"compaction","content":"Ported the build files; tests remain."},{"type":"text","text":"Continuing."})");
    c.user(quoted("Go on with the tests."));
    for (int i = 1; i < 9; ++i) c.round("c" + std::to_string(i));
    const std::vector<ReceivedRequest> got = summarised(c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body.find("Ported the build files"), std::string::npos) << "the compaction was summarised";
    const std::vector<std::string> forwarded = elements(got[1].body);
    ASSERT_GT(forwarded.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(forwarded[i], c.messages[i]) << "message " << i;
    // 21 messages go in, so a shorter list shows that some after the compaction were folded.
    EXPECT_LT(forwarded.size(), c.messages.size());
}

}  // namespace
}  // namespace zemtra::test
