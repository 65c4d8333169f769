// Requests in the Responses and Messages formats through the real proxy, in front of an
// upstream as strict as the hosted APIs: outputs pruned and old reasoning dropped by the chat
// rules, every item the rules leave alone forwarded as the client wrote it, and requests the
// proxy cannot read with certainty forwarded byte for byte.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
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

// Sends Responses and Messages requests through a live proxy to a strict mock upstream and
// compares what arrives with what was sent. ResponsesItems and MessagesList hold each element as
// client text, so untouched elements can be checked byte for byte and rewritten ones as parsed
// JSON. forwardedList() finds the last request that is not a summary request, and formatLines()
// picks out the log lines with the proxy's counts. Tests about summaries or the stable prefix call
// applySettings() before they send. The constant here is the text the mock answers summary
// requests with.
constexpr const char* kSummary = "S";
// Both formats keep the earliest of identical outputs, so that history already forwarded stays.
const std::string kDuplicateText = "[Zemtra: duplicate tool output pruned; identical earlier output kept]";
// Follows the first 200 characters of an errored output, so an expected text is written as
// substr(0, 200) + kErroredSuffix.
const std::string kErroredSuffix = " \u2026[Zemtra: errored tool output truncated]";

// json::parse gives back something true on failure, hence EXPECT_FALSE. A bad text fails the test
// but does not stop it, and the caller still gets a value. Comparing parsed values leaves out
// differences of spacing that a byte comparison would catch.
json::Value parsed(const std::string& text) {
    json::Value value;
    EXPECT_FALSE(json::parse(text, value)) << text;
    return value;
}

// Gives the same text for the same size on each call, which makes two plain calls duplicates of
// each other; callers that need distinct outputs append an id. The length is exact, so the pruning
// notice can be expected to say 8000.
std::string longOutput(std::size_t size = 8000) {
    std::string text;
    // Stops once a line brings the text to size or beyond it; the cut below takes off the excess.
    for (int i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of a.cpp\n";
    return text.substr(0, size);
}

// The first line has 35 characters and each further one 38, so seven of them give 301, the first
// length not under 300. That is past the 200 characters that survive truncation, so the tests can
// see the cut.
std::string erroredOutput() {
    std::string text = "Traceback (most recent call last):\n";
    while (text.size() < 300) text += "  File \"test.py\", line 3, in <module>\n";
    return text;
}

// Elements written as a client might: canonical each, with spaces between.
std::string listText(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + elements[i];
    return out + "]";
}

// A Responses conversation built item by item, each item kept as its client text.
struct ResponsesItems {
    std::vector<std::string> items;

    // The part type depends on the role: assistant text is output_text, text of another role is
    // input_text. The text is escaped by toCanonical; the role is pasted in as it is.
    ResponsesItems& message(const std::string& role, const std::string& text) {
        const char* part = role == "assistant" ? "output_text" : "input_text";
        items.push_back(R"({"type":"message","role":")" + role + R"(","content":[{"type":")" + part +
                        R"(","text":)" + json::toCanonical(json::Value(text)) + "}]}");
        return *this;
    }
    // The encrypted content is signatureFor(id), the value the strict upstream expects for this
    // id. The mock's own test below shows a reasoning item with other content refused.
    ResponsesItems& reasoning(const std::string& id) {
        items.push_back(R"({"type":"reasoning","id":")" + id + R"(","summary":[{"type":"summary_text","text":"thinking )" +
                        id + R"("}],"encrypted_content":")" + signatureFor(id) + "\"}");
        return *this;
    }
    // Reasoning the server keeps (store on): no encrypted content to bind to the history.
    ResponsesItems& plainReasoning(const std::string& id) {
        items.push_back(R"({"type":"reasoning","id":")" + id + R"(","summary":[{"type":"summary_text","text":"thinking )" +
                        id + R"("}]})");
        return *this;
    }
    // arguments is JSON carried as a string, so it is encoded once more: {"cmd":"ls"} goes in as
    // "{\"cmd\":\"ls\"}".
    ResponsesItems& call(const std::string& id, const std::string& arguments) {
        items.push_back(R"({"type":"function_call","call_id":")" + id + R"(","name":"shell","arguments":)" +
                        json::toCanonical(json::Value(arguments)) + "}");
        return *this;
    }
    // The id must be that of a call(): the strict upstream refuses an output without its call, and
    // a call without its output.
    ResponsesItems& output(const std::string& id, const std::string& text) {
        items.push_back(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                        json::toCanonical(json::Value(text)) + "}");
        return *this;
    }

    // extra is put in between two members, so it must be empty or end with a comma. The spaces and
    // the line break in front of input matter to the tests, which compare the bytes before the
    // list with those the proxy forwarded.
    std::string body(const std::string& extra = "") const {
        return "{\"model\": \"m\", \"stream\": true, \"store\": false, \"include\": [\"reasoning.encrypted_content\"],"
               " \"prompt_cache_key\": \"k1\", \"client_metadata\": {\"x-origin\": \"cli\"}, " + extra +
               "\"tools\": [{\"type\": \"function\", \"name\": \"shell\", \"parameters\": {\"type\": \"object\"}},"
               " {\"type\": \"namespace\", \"name\": \"mcp\", \"tools\": []}],\n \"input\": " + listText(items) + "}";
    }
};

// A Messages conversation, message by message.
struct MessagesList {
    std::vector<std::string> messages;
    // Adds the request's thinking member unless a test clears it. With it on, the strict upstream
    // wants thinking in the last assistant message of an open tool loop.
    bool thinking = true;

    MessagesList& user(const std::string& content) {
        messages.push_back(R"({"role":"user","content":)" + content + "}");
        return *this;
    }
    MessagesList& assistant(const std::string& blocks) {
        messages.push_back(R"({"role":"assistant","content":[)" + blocks + "]}");
        return *this;
    }

    std::string body() const {
        // The leading std::string makes the first + a concatenation, since two literals cannot be
        // added. The thinking budget of 8000 stays below the max_tokens of 32000.
        return std::string("{\"model\": \"m\", \"max_tokens\": 32000, \"stream\": true, ") +
               (thinking ? "\"thinking\": {\"type\": \"enabled\", \"budget_tokens\": 8000}, " : "") + "\"metadata\": {\"user_id\": \"u\"}, \"system\": [{\"type\": \"text\", "
               "\"text\": \"You are an agent.\", \"cache_control\": {\"type\": \"ephemeral\"}}], \"messages\": " +
               listText(messages) + "}";
    }
};

// Thinking unsigned, as a server that does not check it may write it; and signed.
std::string thinking(const std::string& text) {
    // The strict upstream lets an empty signature through, and the proxy still prunes a
    // conversation whose thinking is all of this kind.
    return R"({"type":"thinking","thinking":")" + text + R"(","signature":""})";
}
// The signature is made from the text, so the two belong together: the strict upstream refuses
// thinking whose signature does not match.
std::string signedThinking(const std::string& text) {
    return R"({"type":"thinking","thinking":")" + text + R"(","signature":")" + signatureFor(text) + "\"}";
}
std::string toolUse(const std::string& id, const std::string& path) {
    return R"({"type":"tool_use","id":")" + id + R"(","name":"read","input":{"path":")" + path + "\"}}";
}
// content is ready JSON, a quoted string or a block list. more adds members after it and starts
// with its own comma, as in ,"is_error":true.
std::string toolResult(const std::string& id, const std::string& content, const std::string& more = "") {
    return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + content + more + "}";
}
std::string quoted(const std::string& text) { return json::toCanonical(json::Value(text)); }
// A bare member without braces, to be pasted into an object after a comma; to parse it alone it
// has to be wrapped in braces first.
const std::string kMarker = R"("cache_control":{"type":"ephemeral"})";

class NativeCompressionTest : public ProxyTest {
protected:
    // No Config is applied here, so a test that does not call applySettings() runs with the
    // settings the fixture started with.
    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        defaultUpstream.setHandler(strictNativeHandler(kSummary));
    }

    // Applies a whole new Config, so the host, the port already in use and the fixture's upstreams
    // are filled in again beside the two settings under test. It may be called more than once in a
    // test, as the loops over stable do.
    void applySettings(std::int64_t compressThreshold, bool stablePrefix = false) {
        Config config;
        config.Host = "127.0.0.1";
        config.Port = proxy.port();
        config.Upstreams = fixtureUpstreams();
        config.CompressThreshold = compressThreshold;
        config.StablePrefix = stablePrefix;
        proxy.server().Apply(config);
    }

    // The element texts of the list the upstream got in the last request that was not a summary.
    std::vector<std::string> forwardedList(const char* name, std::string* body = nullptr) {
        const auto all = defaultUpstream.requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            // A summary request may carry a list of the same name as the request it was made for,
            // so it is skipped by its kind and not by its place.
            if (isNativeSummaryRequest(*it)) continue;
            if (body) *body = it->body;
            const auto raw = findRawList(it->body, name);
            // A body without a readable list fails the test here and gives an empty result, so the
            // size checks of the callers fail as well.
            EXPECT_TRUE(raw.has_value()) << it->body;
            std::vector<std::string> out;
            // The spans are byte offsets with the end excluded: one from 10 to 25 is cut as 15
            // bytes. The texts are cut out and not written anew, which is what makes the byte
            // comparisons meaningful.
            if (raw)
                for (const ByteSpan& span : raw->elements) out.push_back(it->body.substr(span.begin, span.end - span.begin));
            return out;
        }
        return {};
    }

    // A request that goes through unread leaves no such line, so the number of lines also tells
    // how many requests the proxy acted on.
    std::vector<std::string> formatLines() {
        std::vector<std::string> out;
        for (const auto& line : proxy.logMessages())
            if (line.find(" format=") != std::string::npos) out.push_back(line);
        return out;
    }
};

// The tests below are only as good as the mock's refusals.
TEST(StrictNativeUpstream, RefusesWhatHostedServersRefuse) {
    struct Case {
        const char* what;
        bool responses;
        std::string body;
        bool refused;
    };
    const std::string call = R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{}"})";
    const std::string output = R"({"type":"function_call_output","call_id":"c1","output":"ok"})";
    const std::string reasoning = R"({"type":"reasoning","id":"rs_1","encrypted_content":")" + signatureFor("rs_1") + "\"}";
    const std::string use = R"({"role":"assistant","content":[)" + thinking("t") + "," + toolUse("u1", "a") + "]}";
    const std::string result = R"({"role":"user","content":[)" + toolResult("u1", quoted("ok")) + "]}";
    const std::string marked = R"({"role":"user","content":[{"type":"text","text":"x",)" + kMarker + "}]}";
    // Ends with a comma because it goes right after the opening brace, ahead of messages.
    const std::string thinkingOn = R"("thinking":{"type":"enabled","budget_tokens":1024},)";
    // Accepted bodies stand beside refused ones that differ in one respect. Four cache markers
    // pass and five do not; a missing thinking block is refused in the last assistant message of a
    // tool loop but accepted in an earlier one of the same loop.
    const Case cases[] = {
        {"call and output", true, R"({"input":[)" + reasoning + "," + call + "," + output + "]}", false},
        {"output without its call", true, R"({"input":[)" + output + "]}", true},
        {"call without its output", true, R"({"input":[)" + call + "]}", true},
        {"changed encrypted content", true, R"({"input":[{"type":"reasoning","id":"rs_1","encrypted_content":"x"}]})",
         true},
        {"tool_use and tool_result", false, "{" + thinkingOn + R"("messages":[)" + use + "," + result + "]}", false},
        {"tool_result without its tool_use", false, R"({"messages":[)" + result + "]}", true},
        {"tool_use without its tool_result", false, R"({"messages":[)" + use + R"(,{"role":"user","content":"hi"}]})",
         true},
        {"unsigned thinking", false,
         R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""}]}]})", false},
        {"changed signature", false,
         R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"x"}]}]})", true},
        {"four cache markers", false, R"({"messages":[)" + marked + "," + marked + "," + marked + "," + marked + "]}",
         false},
        {"five cache markers", false,
         R"({"messages":[)" + marked + "," + marked + "," + marked + "," + marked + "," + marked + "]}", true},
        {"last tool loop without its thinking", false,
         "{" + thinkingOn + R"("messages":[{"role":"assistant","content":[)" + toolUse("u1", "a") + "]}," + result +
             "]}",
         true},
        {"earlier message of the tool loop without its thinking", false,
         "{" + thinkingOn + R"("messages":[{"role":"assistant","content":[)" + toolUse("u0", "a") + "]}," +
             R"({"role":"user","content":[)" + toolResult("u0", quoted("ok")) + "]}," + use + "," + result + "]}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json::Value body = parsed(c.body);
        // A fault is an optional reason, so having a value means refused. The checkers are called
        // directly on the parsed body, without the proxy.
        EXPECT_EQ((c.responses ? responsesFault(body) : messagesFault(body)).has_value(), c.refused);
    }
}

TEST_F(NativeCompressionTest, ResponsesOutputsPrunedAndOldReasoningDroppedWhole) {
    // What comes before "Go on." is old, what follows is the turn in progress. The outputs cover
    // the three pruning rules: a long one (c1), an errored one (c2) and one that repeats an
    // earlier one (c4 after c3).
    ResponsesItems c;
    c.message("developer", "You are an agent.").message("user", "Fix the build.");
    c.plainReasoning("rs_1").call("c1", R"({"cmd":"cat a.cpp"})").output("c1", longOutput());
    c.plainReasoning("rs_2").call("c2", R"({"cmd":"make test"})").output("c2", erroredOutput());
    c.call("c3", R"({"cmd":"cat b.cpp"})").output("c3", "int b;");
    c.message("user", "Go on.");
    c.plainReasoning("rs_3").call("c4", R"({"cmd":"cat b.cpp"})").output("c4", "int b;");
    for (const char* id : {"c5", "c6", "c7"}) c.call(id, std::string(R"({"cmd":"ls )") + id + "\"}").output(id, "x");
    c.plainReasoning("rs_4").message("assistant", "Done.");
    // An earlier turn whose call has an id: its reasoning may be named by it, and stays.
    c.items.insert(c.items.begin() + 2, {R"({"type":"message","role":"user","content":"Start."})",
                                         R"({"type":"reasoning","id":"rs_0","summary":[]})",
                                         R"({"type":"function_call","id":"fc_0","call_id":"c0","name":"shell","arguments":"{}"})",
                                         R"({"type":"function_call_output","call_id":"c0","output":"ok"})"});
    const std::string sent = c.body();

    const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = sent});
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, responsesStream(100, 10));  // the stream passes as it came
    // Pruning alone does not set this header; the tests about summaries take it as the sign that
    // one was used.
    EXPECT_FALSE(reply.header("X-Zemtra-Compressed").has_value());

    std::string body;
    const std::vector<std::string> got = forwardedList("input", &body);
    // Old reasoning goes whole; the reasoning of the turn in progress stays with its calls.
    std::vector<std::string> expected = c.items;
    // The later index goes first; taking out index 6 before it would leave rs_2 at 8.
    expected.erase(expected.begin() + 9);   // rs_2
    expected.erase(expected.begin() + 6);  // rs_1
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json::Value item = parsed(got[i]);
        // Items without an output give an empty string here and end up in the byte comparison
        // below.
        const std::string output = item.find("output") ? item.find("output")->asString() : "";
        // The indexes are those after the two removals: the output of c1 moves from 8 to 7, that
        // of c2 from 11 to 9 and that of c4 from 17 to 15.
        if (i == 7) {
            EXPECT_TRUE(output.starts_with("[Zemtra: tool output pruned, was 8000 chars]\n")) << output.substr(0, 80);
        } else if (i == 9) {
            EXPECT_EQ(output, erroredOutput().substr(0, 200) + kErroredSuffix);
        } else if (i == 15) {
            EXPECT_EQ(output, kDuplicateText);
        } else {
            EXPECT_EQ(got[i], expected[i]) << "item " << i << " is not the client's bytes";
            // An untouched item needs no further check; the three rewritten outputs go on to the
            // comparison of call_id.
            continue;
        }
        const json::Value client = parsed(expected[i]);
        // An output that lost or changed its call_id would no longer answer its call, and the
        // strict upstream would refuse the request.
        EXPECT_EQ(*item.find("call_id"), *client.find("call_id"));
    }
    // Everything around the list is as the client wrote it.
    const std::size_t list = sent.find("\"input\": [");
    EXPECT_EQ(body.substr(0, list), sent.substr(0, list));
    const auto lines = formatLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("POST /v1/responses msgs=24 "), std::string::npos) << lines[0];
    // One duplicate, one error, one long output and two reasoning items, rs_1 and rs_2. rs_0 is
    // not counted because it stayed, and no summary was made.
    EXPECT_NE(lines[0].find("dedup=1 err=1 prune=1 cot=2 sum=0 format=responses"), std::string::npos) << lines[0];
}

// Indexes 0 to 6 are the old turn and 7 to 15 the turn in progress. Messages 1 to 4 are the ones
// expected to change: 1 and 3 lose their thinking, 2 has its long output pruned and 4 its error
// cut.
TEST_F(NativeCompressionTest, MessagesToolResultsPrunedAndOldThinkingDroppedWithMarkersKept) {
    MessagesList c;
    c.user(quoted("Fix the build."));
    c.assistant(thinking("t1") + R"(,{"type":"text","text":"Reading."},)" + toolUse("u1", "a.cpp"));
    // The marker sits on the text block inside the result, not on the result itself, so pruning
    // has to replace the text within the block and leave the block's other members.
    c.user("[" + toolResult("u1", R"([{"type":"text","text":)" + quoted(longOutput()) + "," + kMarker + "}]") + "]");
    c.assistant(thinking("t2") + "," + toolUse("u2", "test.log"));
    c.user("[" + toolResult("u2", quoted(erroredOutput()), R"(,"is_error":true)") + "]");
    // There is no thinking to drop here, so message 5 must come out with the client's bytes even
    // though it belongs to the old turn.
    c.assistant(toolUse("u3", "b.cpp"));
    c.user("[" + toolResult("u3", quoted("int b;")) + R"(,{"type":"text","text":"<reminder>tests first</reminder>"}])");
    c.user(quoted("Go on."));
    c.assistant(thinking("t3") + "," + toolUse("u4", "b.cpp"));
    c.user("[" + toolResult("u4", quoted("int b;")) + "]");
    c.assistant(thinking("t5") + "," + toolUse("u5", "c.cpp"));
    c.user("[" + toolResult("u5", quoted("x"), "," + kMarker) + "]");
    c.assistant(thinking("t6") + "," + toolUse("u6", "d.cpp"));
    c.user("[" + toolResult("u6", quoted("y")) + "]");
    c.assistant(thinking("t4") + "," + toolUse("u7", "e.cpp"));
    // The client's cache markers now number four: on the system text, inside the result of u1, and
    // on the results of u5 and u7. Of these, the one of u1 lies in a message that gets rewritten.
    c.user("[" + toolResult("u7", quoted("z"), "," + kMarker) + "]");
    const std::string sent = c.body();

    const HttpResponse reply =
        send({.method = "POST", .target = "/v1/messages?beta=true",
              .headers = {{"anthropic-beta", "interleaved-thinking-2025-05-14"}, {"anthropic-version", "2023-06-01"}},
              .body = sent});
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, messagesStream(100, 10));
    const auto received = defaultUpstream.requests().back();
    EXPECT_EQ(received.target, "/v1/messages?beta=true");
    EXPECT_EQ(received.header("anthropic-beta"), "interleaved-thinking-2025-05-14");

    std::string body;
    const std::vector<std::string> got = forwardedList("messages", &body);
    ASSERT_EQ(got.size(), c.messages.size());
    // Returns a copy: the parsed value is a temporary that ends with the call, and the auto return
    // type copies the array out of it in time.
    const auto blocks = [&](std::size_t m) { return parsed(got[m]).find("content")->asArray(); };
    // Old thinking goes as whole blocks; the rest of those messages stays in order.
    ASSERT_EQ(blocks(1).size(), 2u);
    EXPECT_EQ(blocks(1)[0], parsed(R"({"type":"text","text":"Reading."})"));
    EXPECT_EQ(blocks(1)[1], parsed(toolUse("u1", "a.cpp")));
    EXPECT_EQ(blocks(3), json::Array{parsed(toolUse("u2", "test.log"))});
    // The pruned text keeps the cache marker the client put on the result's blocks.
    const json::Value longResult = blocks(2)[0];
    // This reference points into longResult, which therefore has to be a named value and not the
    // temporary that blocks(2) returns.
    const json::Array& longParts = longResult.find("content")->asArray();
    ASSERT_EQ(longParts.size(), 1u);
    EXPECT_TRUE(longParts[0].find("text")->asString().starts_with("[Zemtra: tool output pruned, was 8000 chars]\n"));
    // Compared as parsed JSON, since a rewritten block need not keep the client's spacing.
    const json::Value marker = parsed("{" + kMarker + "}");
    ASSERT_NE(longParts[0].find("cache_control"), nullptr);
    EXPECT_EQ(*longParts[0].find("cache_control"), *marker.find("cache_control"));
    // 301 characters go in; the first 200 and the suffix come out.
    EXPECT_EQ(*blocks(4)[0].find("content"), json::Value(erroredOutput().substr(0, 200) + kErroredSuffix));
    EXPECT_EQ(*blocks(4)[0].find("is_error"), json::Value(true));
    // The tool loop in progress keeps its thinking; the later of two identical outputs is still
    // in the protected tail.
    for (const std::size_t m : {0u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u})
        EXPECT_EQ(got[m], c.messages[m]) << "message " << m << " is not the client's bytes";
    const std::size_t list = sent.find("\"messages\": [");
    EXPECT_EQ(body.substr(0, list), sent.substr(0, list));
    const auto lines = formatLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("POST /v1/messages msgs=16 "), std::string::npos) << lines[0];
    // dedup is 0 although u4 repeats the text of u3. The two blocks counted under cot are t1 and
    // t2.
    EXPECT_NE(lines[0].find("dedup=0 err=1 prune=1 cot=2 sum=0 format=messages"), std::string::npos) << lines[0];
}

// Parallel calls can push the calls of the turn in progress out of the protected tail: their
// reasoning stays all the same (the model goes on from it, and the server verifies Messages
// thinking there); an earlier turn's goes.
TEST_F(NativeCompressionTest, TheTurnInProgressKeepsItsReasoningPastTheProtectedTail) {
    // Seven calls made at once place fourteen items after rs_b, the calls and then their outputs,
    // so that reasoning lies far from the end of the list.
    const std::vector<std::string> ids = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    {
        ResponsesItems c;
        c.message("user", "Look.").plainReasoning("rs_0").call("a0", R"({"cmd":"ls"})").output("a0", "ok");
        c.message("user", "Read them all.").plainReasoning("rs_a").call("a1", "{}").output("a1", "ok");
        c.plainReasoning("rs_b");
        for (const std::string& id : ids) c.call(id, R"({"cmd":"cat )" + id + "\"}");
        for (const std::string& id : ids) c.output(id, "text of " + id);
        ASSERT_EQ(send({.method = "POST", .target = "/v1/responses", .body = c.body()}).status, 200);
        std::vector<std::string> expected = c.items;
        // This is the one change expected: rs_0 belongs to the turn before "Read them all.". rs_a
        // stays although its call has long been answered, because it is part of the turn in
        // progress.
        expected.erase(expected.begin() + 1);  // rs_0
        EXPECT_EQ(forwardedList("input"), expected);
    }
    {
        MessagesList c;
        c.user(quoted("Look."));
        c.assistant(thinking("t0") + "," + toolUse("a0", "z.cpp"));
        c.user("[" + toolResult("a0", quoted("ok")) + "]");
        c.user(quoted("Read them all."));
        c.assistant(thinking("ta") + "," + toolUse("a1", "a.cpp"));
        c.user("[" + toolResult("a1", quoted("ok")) + "]");
        std::string uses = thinking("tb");
        std::string results;
        // Builds the blocks of one assistant message with seven uses and of one user message with
        // seven results, so each use is answered in the very next message.
        for (const std::string& id : ids) {
            uses += "," + toolUse(id, id + ".cpp");
            results += (results.empty() ? "" : ",") + toolResult(id, quoted("text of " + id));
        }
        // A reminder beside the results, as agents add: the tool loop goes on all the same.
        c.assistant(uses).user("[" + results + R"(,{"type":"text","text":"<reminder/>"}])");
        ASSERT_EQ(send({.method = "POST", .target = "/v1/messages", .body = c.body()}).status, 200);
        std::vector<std::string> expected = c.messages;
        // Dropping t0 leaves the tool_use as the one block. The proxy writes this message anew, so
        // it is compared as parsed JSON and the others by their bytes.
        expected[1] = R"({"role":"assistant","content":[)" + toolUse("a0", "z.cpp") + "]}";
        const std::vector<std::string> got = forwardedList("messages");
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(parsed(got[1]), parsed(expected[1]));
        for (const std::size_t m : {0u, 2u, 3u, 4u, 5u, 6u, 7u}) EXPECT_EQ(got[m], expected[m]) << "message " << m;
    }
    const auto lines = formatLines();
    ASSERT_EQ(lines.size(), 2u);
    // One item is dropped in each request: rs_0 in the first, t0 in the second.
    for (const std::string& line : lines) EXPECT_NE(line.find(" cot=1 "), std::string::npos) << line;
}

TEST_F(NativeCompressionTest, RequestsNotReadWithCertaintyGoThroughByteForByte) {
    // Nine rounds with the same 8000-character output, which the proxy prunes when it can read the
    // request; the end of this test sends this very conversation to show it. An unchanged body
    // therefore means that the proxy held back, not that it found nothing to do.
    ResponsesItems prunable;
    prunable.message("user", "Fix it.");
    for (int i = 0; i < 9; ++i) {
        const std::string id = "p" + std::to_string(i);
        prunable.call(id, R"({"cmd":"cat a.cpp"})").output(id, longOutput());
    }
    ResponsesItems unknown = prunable;
    // A single item of an unknown type is enough for the whole list to go through unchanged.
    unknown.items.insert(unknown.items.begin() + 1, R"({"type":"future_tool_call","id":"ft_1","status":"completed"})");
    MessagesList untyped;
    untyped.user(quoted("Fix it."));
    for (int i = 0; i < 9; ++i) {
        const std::string id = "q" + std::to_string(i);
        // The untyped block stands in the first assistant message; the rounds after it are well
        // formed.
        untyped.assistant(i == 0 ? R"({"text":"no type"},)" + toolUse(id, "a.cpp") : toolUse(id, "a.cpp"));
        untyped.user("[" + toolResult(id, quoted(longOutput())) + "]");
    }
    // Thinking a server signed may be bound to all that stood before it when it was written: in a
    // conversation new to the proxy, that is not known, so none of it changes.
    const auto loop = [](const std::string& firstThinking, const std::string& thinkingAfter) {
        // firstThinking goes into the first assistant message and thinkingAfter into the eight
        // others, so one unusual block can be set at the head of an ordinary conversation.
        MessagesList c;
        c.user(quoted("Fix it."));
        for (int i = 0; i < 9; ++i) {
            const std::string id = "s" + std::to_string(i);
            c.assistant((i == 0 ? firstThinking : thinkingAfter) + "," + toolUse(id, "a.cpp"));
            c.user("[" + toolResult(id, quoted(longOutput())) + "]");
        }
        return c;
    };
    const MessagesList signedLoop = loop(signedThinking("t0"), signedThinking("t"));
    // The redacted block stands in the first assistant message alone. The unsigned thinking after
    // it would not stop the pruning, as unsignedLoop shows.
    const MessagesList redacted = loop(R"({"type":"redacted_thinking","data":"enc"})", thinking("t"));
    const MessagesList unsignedLoop = loop(thinking("t0"), thinking("t"));
    // With thinking on and none written yet, the first block may come signed, bound to the
    // history forwarded, which later requests forward the same way: pruned as with thinking off.
    MessagesList noneYet;
    noneYet.user(quoted("Fix it."));
    for (int i = 0; i < 9; ++i) {
        const std::string id = "n" + std::to_string(i);
        noneYet.assistant(toolUse(id, "a.cpp")).user("[" + toolResult(id, quoted(longOutput())) + "]");
    }
    // Ending on a user text also leaves no tool loop open, so the strict upstream does not ask for
    // the thinking that the calls before it lack.
    noneYet.user(quoted("Think it over."));  // thinking turned on at the person's turn
    MessagesList thinkingOff = noneYet;
    // The thinking member is the one difference from noneYet.
    thinkingOff.thinking = false;
    struct Case {
        const char* what;
        std::string target;
        std::string body;
    };
    const Case cases[] = {
        {"signed thinking", "/v1/messages", signedLoop.body()},
        {"redacted thinking", "/v1/messages", redacted.body()},
        {"previous_response_id", "/v1/responses", prunable.body("\"previous_response_id\": \"resp_0\", ")},
        {"an item type the view does not know", "/v1/responses", unknown.body()},
        {"input as a text", "/v1/responses", R"({"model":"m","input":"hello"})"},
        {"a block without a type", "/v1/messages", untyped.body()},
        {"not JSON", "/v1/messages", R"({"model":"m","messages":[)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST", .target = c.target, .body = c.body});
        // The status is left unchecked on purpose: a body such as the cut-off JSON may well be
        // refused by the upstream, and what counts here is that the proxy passed it on.
        ASSERT_TRUE(reply.ok()) << reply.error;
        // Exactly one request more, so the proxy did not ask for a summary either.
        ASSERT_EQ(defaultUpstream.requestCount(), before + 1);
        EXPECT_EQ(defaultUpstream.requests().back().body, c.body);
    }
    // The same conversations without what made them uncertain are pruned.
    for (const auto& [target, body] : {std::pair{"/v1/responses", prunable.body()},
                                       std::pair{"/v1/messages", unsignedLoop.body()},
                                       std::pair{"/v1/messages", noneYet.body()},
                                       std::pair{"/v1/messages", thinkingOff.body()}}) {
        SCOPED_TRACE(target);
        const HttpResponse reply = send({.method = "POST", .target = target, .body = body});
        ASSERT_EQ(reply.status, 200) << reply.body;
        // Differing bytes are enough here; what the pruning writes is checked in the tests above.
        EXPECT_NE(defaultUpstream.requests().back().body, body);
    }
    // One line for each of the four pruned requests; the seven passed through add none.
    EXPECT_EQ(formatLines().size(), 4u);
}

// Older history folded into a summary asked of the same upstream in the client's format, the
// split never parting a call from its output; the summary is reused by the next request.
TEST_F(NativeCompressionTest, SummariesInTheClientsFormatKeepCallsWithTheirOutputs) {
    // Low enough that eight rounds with outputs of some 500 characters bring on a summary.
    applySettings(300);
    // Not refreshed by the next round's growth.
    proxy.tune([](TuningValues& tuning) { tuning.stableRefresh = 100000; });
    // The id is added to each output below, so no two are identical and the older rounds cannot
    // shrink as duplicates instead of being summarised.
    const std::string output(500, 'o');
    ResponsesItems r;
    r.message("developer", "You are an agent.").message("user", "Fix the build.");
    for (int i = 1; i <= 8; ++i) {
        const std::string id = "c" + std::to_string(i);
        r.call(id, R"({"cmd":"cat )" + id + "\"}").output(id, output + id);
    }
    MessagesList m;
    m.thinking = false;
    m.user(quoted("Fix the build."));
    for (int i = 1; i <= 8; ++i) {
        const std::string id = "u" + std::to_string(i);
        m.assistant(toolUse(id, id + ".cpp")).user("[" + toolResult(id, quoted(output + id)) + "]");
    }
    struct Case {
        const char* what;
        std::string target;
        const char* list;
        // A pointer, with body as a function, because grow() changes the conversation between the
        // rounds and both must show its present state.
        std::vector<std::string>* elements;
        std::function<std::string()> body;
        // The client elements from head up to, but not including, restFrom are replaced. For
        // responses these are 1 and 10: the developer message stays in front, and the user message
        // with rounds c1 to c4 is folded.
        std::size_t head;      // client elements before the summary
        std::size_t restFrom;  // the first client element after it
        std::function<void()> grow;
        // One above the number of elements replaced: 10 for nine of them in the first two cases,
        // 12 for eleven in the third. This fits a count that takes in the developer or system text
        // too.
        int count = 10;  // view messages the summary stands for
    };
    // A person's turn where the rest begins: the summary goes in front of its blocks.
    MessagesList turn;
    turn.thinking = false;
    turn.user(quoted("Fix the build."));
    for (int i = 1; i <= 8; ++i) {
        const std::string id = "w" + std::to_string(i);
        // Lands at index 11, after the first text and five rounds of two messages, right where the
        // rest begins.
        if (i == 6) turn.user(quoted("Now the tests."));
        turn.assistant(toolUse(id, id + ".cpp")).user("[" + toolResult(id, quoted(output + id)) + "]");
    }
    Case cases[] = {
        {"responses", "/v1/responses", "input", &r.items, [&] { return r.body(); }, 1, 10,
         [&] { r.call("c9", R"({"cmd":"ls"})").output("c9", "x"); }},
        {"messages", "/v1/messages?beta=true", "messages", &m.messages, [&] { return m.body(); }, 0, 9,
         [&] { m.assistant(toolUse("u9", "x.cpp")).user("[" + toolResult("u9", quoted("x")) + "]"); }},
        {"messages, the rest beginning with a person's turn", "/v1/messages", "messages", &turn.messages,
         [&] { return turn.body(); }, 0, 11,
         [&] { turn.assistant(toolUse("w9", "x.cpp")).user("[" + toolResult("w9", quoted("x")) + "]"); }, 12},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first round has the summary made; the second sends the grown conversation and must
        // get the same summary without another request for it.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::size_t before = defaultUpstream.requestCount();
            const HttpResponse reply =
                send({.method = "POST", .target = c.target,
                      .headers = {{"Authorization", "Bearer k"}, {"x-api-key", "k2"}, {"anthropic-version", "2023-06-01"}},
                      .body = c.body()});
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
            // The header carries the number of messages, the same in both rounds, so the growth
            // did not widen the summary.
            EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::to_string(c.count));
            // A notice line, an empty line and then the mock's answer, which is kSummary.
            const std::string summaryText = "[Zemtra-proxy: earlier conversation (" + std::to_string(c.count) +
                                            " messages) compressed to summary]\n\nS";
            const auto requests = defaultUpstream.requests();
            // One summary request, made by the first round only, in the client's format and path.
            ASSERT_EQ(requests.size(), before + (round == 0 ? 2 : 1));
            if (round == 0) {
                // The summary request is the first of the two, since the forwarded request needs
                // its answer.
                const ReceivedRequest& summary = requests[before];
                ASSERT_TRUE(isNativeSummaryRequest(summary)) << summary.body;
                EXPECT_EQ(summary.target, c.target);
                // The summary is asked for on the client's behalf, so the request must carry the
                // client's own Authorization header.
                EXPECT_EQ(summary.header("Authorization"), "Bearer k");
                const json::Value body = parsed(summary.body);
                EXPECT_NE(body.find(c.list), nullptr);
                // The client asked for a stream; the summary has to come back as one whole reply.
                EXPECT_EQ(*body.find("stream"), json::Value(false));
                if (std::string(c.list) == "messages") {
                    EXPECT_EQ(summary.header("anthropic-version"), "2023-06-01");
                }
            }
            const std::vector<std::string> got = forwardedList(c.list);
            const std::vector<std::string>& sent = *c.elements;
            // Told apart by address: the merged case is the one whose elements belong to turn.
            const bool merged = c.elements == &turn.messages;
            // For responses in round 0, with 18 items sent, this is 1 + 1 + (18 - 10) = 10. In the
            // merged case the summary shares the message at restFrom and adds none of its own: 0 +
            // 0 + (18 - 11) = 7.
            ASSERT_EQ(got.size(), c.head + (merged ? 0 : 1) + (sent.size() - c.restFrom));
            for (std::size_t i = 0; i < c.head; ++i) EXPECT_EQ(got[i], sent[i]);
            const json::Value summary = parsed(got[c.head]);
            EXPECT_EQ(*summary.find("role"), json::Value("user"));
            const json::Array& blocks = summary.find("content")->asArray();
            EXPECT_EQ(*blocks[0].find("text"), json::Value(summaryText));
            // The rest begins with a user message here, so the summary does not stand as a second
            // user message in front of it; both texts are blocks of one message, the summary
            // first.
            if (merged) {
                ASSERT_EQ(blocks.size(), 2u);
                EXPECT_EQ(*blocks[1].find("text"), json::Value("Now the tests."));
            }
            // Maps the client's place to the forwarded one. In responses sent[10] is got[2]. In
            // the merged case sent[11] is already inside got[0], so the walk starts at 12 and
            // sent[12] is got[1].
            for (std::size_t i = c.restFrom + (merged ? 1 : 0); i < sent.size(); ++i)
                EXPECT_EQ(got[c.head + 1 + i - c.restFrom - (merged ? 1 : 0)], sent[i]) << "element " << i;
            // Adds round nine for the next pass. What it adds after the second round is not sent.
            c.grow();
        }
    }
}

// With a stable prefix each forwarded list begins with the one before, byte for byte, except
// where the log names a compaction; the strict upstream refuses none of them.
TEST_F(NativeCompressionTest, StablePrefixKeepsEachForwardedListAPrefixOfTheNext) {
    applySettings(50000, true);
    ResponsesItems r;
    r.message("developer", "You are an agent.").message("user", "Fix the build in stable mode.");
    MessagesList m;
    m.user(quoted("Fix the build in stable mode."));
    struct Case {
        const char* what;
        std::string target;
        const char* list;
        std::function<std::string()> body;
        std::function<void(int)> grow;
    };
    const Case cases[] = {
        {"responses", "/v1/responses", "input", [&] { return r.body(); },
         [&](int i) {
             const std::string id = "s" + std::to_string(i);
             // Uses reasoning() and not plainReasoning(), so the strict upstream has encrypted
             // content to check in what the proxy forwards.
             r.reasoning("rs_" + id).call(id, R"({"cmd":"cat )" + id + "\"}").output(id, longOutput(30000) + id);
         }},
        {"messages", "/v1/messages", "messages", [&] { return m.body(); },
         [&](int i) {
             const std::string id = "v" + std::to_string(i);
             // The id stands after the long text, so outputs with equal beginnings still differ as
             // wholes and are not duplicates.
             m.assistant(thinking("t" + id) + "," + toolUse(id, id + ".cpp"))
                 .user("[" + toolResult(id, quoted(longOutput(30000) + id)) + "]");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> previous;
        int compactions = 0;
        for (int i = 0; i < 30; ++i) {
            c.grow(i);
            // Marks the end of the log before the send, so that a compaction logged for an earlier
            // request does not excuse a change in this one.
            const std::size_t logMark = proxy.logMessages().size();
            const HttpResponse reply = send({.method = "POST", .target = c.target, .body = c.body()});
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
            const std::vector<std::string> got = forwardedList(c.list);
            bool compacted = false;
            const auto lines = proxy.logMessages();
            for (std::size_t l = logMark; l < lines.size(); ++l) compacted |= lines[l].find(": compacting (") != std::string::npos;
            compactions += compacted;
            // A compaction may change what was forwarded before, and the first request has nothing
            // before it; in both cases there is no prefix to hold the list to.
            if (!compacted && !previous.empty()) {
                // Has to come before the loop, which reads got at every index of previous, and has
                // to be fatal for the same reason.
                ASSERT_GE(got.size(), previous.size()) << "request " << i;
                for (std::size_t e = 0; e < previous.size(); ++e) ASSERT_EQ(got[e], previous[e]) << "request " << i;
            }
            // Renewed after a compaction as well: the compacted list is the one the next list must
            // begin with.
            previous = got;
        }
        // The conversation was compacted and its outputs pruned, not just passed through.
        EXPECT_GE(compactions, 2);
        // Counts the elements of the last list that hold a pruned output. At least six are wanted,
        // so that the prefix is shown to hold with pruning at work.
        std::size_t pruned = 0;
        for (const std::string& element : previous) pruned += element.find("[Zemtra: tool output pruned") != std::string::npos;
        EXPECT_GT(pruned, 5u);
    }
}

// With a stable prefix the summary request goes on from the conversation as the server last saw
// it, in the client's format and with its tools, so that the server's cached prefix serves it.
TEST_F(NativeCompressionTest, StablePrefixSummaryGoesOnFromTheForwardedConversation) {
    applySettings(600, true);
    ResponsesItems r;
    r.message("developer", "You are an agent.").message("user", "Fix the build, stable and summarised.");
    std::vector<std::string> previous;
    // Adds one round at a time until a summary is asked for. The test does not fix the round in
    // which that happens, but it must come within twelve.
    for (int i = 1; i <= 12; ++i) {
        const std::string id = "k" + std::to_string(i);
        r.call(id, R"({"cmd":"cat )" + id + "\"}").output(id, std::string(500, 'o') + id);
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = r.body()});
        ASSERT_TRUE(reply.ok()) << reply.error;
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto requests = defaultUpstream.requests();
        // Two requests for one send mean a summary request followed by the forwarded one; with one
        // request the loop goes on.
        if (requests.size() == before + 2) {
            const ReceivedRequest& summary = requests[before];
            ASSERT_TRUE(isNativeSummaryRequest(summary));
            const json::Value body = parsed(summary.body);
            const json::Value client = parsed(r.body());
            EXPECT_EQ(*body.find("tools"), *client.find("tools"));
            // The tools stay in the body as the client sent them, so that the request still begins
            // like the earlier ones, while "none" keeps the model from calling them and leaves it
            // to answer in text.
            EXPECT_EQ(*body.find("tool_choice"), json::Value("none"));
            EXPECT_EQ(*body.find("stream"), json::Value(false));
            // The conversation as last forwarded, then the ask.
            const json::Array& input = body.find("input")->asArray();
            ASSERT_GT(input.size(), 1u);
            // The last element is the ask, the ones before it come from the list forwarded last.
            // They may be fewer than that list but not more, so the round just added is not among
            // them.
            ASSERT_LE(input.size() - 1, previous.size());
            // e + 1 leaves out the ask. previous still holds the list of the request before this
            // one, because it is renewed at the end of a pass without a summary.
            for (std::size_t e = 0; e + 1 < input.size(); ++e) EXPECT_EQ(input[e], parsed(previous[e])) << "item " << e;
            const std::vector<std::string> got = forwardedList("input");
            // The developer message stays first with the client's bytes, and the summary comes
            // right after it.
            EXPECT_EQ(got[0], r.items[0]);
            EXPECT_TRUE(parsed(got[1]).find("content")->asArray()[0].find("text")->asString().starts_with(
                "[Zemtra-proxy: earlier conversation ("));
            // The first summary settles the test; getting past the loop means that twelve rounds
            // brought none.
            return;
        }
        ASSERT_EQ(requests.size(), before + 1) << "request " << i;
        previous = forwardedList("input");
    }
    FAIL() << "no summary was made";
}

// A summary request copies the client's body, so it copies what would shape, cut, defer or
// crowd out a text answer, or what the server takes only with the client's beta: the strict
// server answers such a request as a hosted one would, and the summary is made only when the
// request leaves those out or carries what they need.
TEST_F(NativeCompressionTest, SummaryRequestsAreOnesTheServerAnswersInText) {
    struct Case {
        const char* what;
        bool responses;
        std::string target;
        // Inserted at position 1, right after the opening brace, so it must be empty or end with a
        // comma.
        std::string extra;  // members put in front of the client's body
        Fields headers;
        // Left off where extra brings a thinking member of its own, so that the body does not hold
        // two.
        bool thinking = false;  // Messages: thinking enabled with a budget of 8000
    };
    // Used by both formats, in text.format and in output_config.format. Copied into a summary
    // request, it would ask for JSON where plain words are wanted.
    const std::string format = R"({"type":"json_schema","name":"plan","schema":{"type":"object"}})";
    // The summary expected is the single text S, and each case sets something that could keep a
    // server from giving it. stop_sequences holds S itself, which would cut the reply before its
    // first letter; a forced tool choice asks for a call in place of words.
    const Case cases[] = {
        {"responses text.format", true, "/v1/responses", R"("text":{"format":)" + format + R"(,"verbosity":"low"},)"},
        {"responses background", true, "/v1/responses", R"("background":true,)"},
        {"responses tool_choice required", true, "/v1/responses", R"("tool_choice":"required",)"},
        {"responses reasoning effort high", true, "/v1/responses", R"("reasoning":{"effort":"high","summary":"auto"},)"},
        {"messages beta member", false, "/v1/messages?beta=true",
         R"("context_management":{"edits":[{"type":"clear_tool_uses_20250919"}]},)",
         {{"anthropic-beta", "context-management-2025-06-27"}}},
        {"messages thinking budget above the summary's room", false, "/v1/messages", "", {}, true},
        {"messages adaptive thinking, high effort and a format", false, "/v1/messages",
         R"("thinking":{"type":"adaptive"},"output_config":{"effort":"high","format":)" + format + "},"},
        {"messages stop_sequences", false, "/v1/messages", R"("stop_sequences":["S"],)"},
        {"messages tool_choice any", false, "/v1/messages", R"("tool_choice":{"type":"any"},)"},
        {"messages tool_choice forcing a tool with thinking", false, "/v1/messages",
         R"("tool_choice":{"type":"tool","name":"read"},)", {}, true},
    };
    // Covers both kinds of summary request: the usual one, and the one that with a stable prefix
    // goes on from the conversation already forwarded.
    for (const bool stable : {false, true}) {
        applySettings(600, stable);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stable ? ", stable prefix" : ""));
            // The case name and the mode go into the first user text, so each conversation has a
            // beginning of its own and cannot be served with a summary made for an earlier one.
            ResponsesItems r;
            r.message("developer", "You are an agent.")
                .message("user", std::string("Fix the build: ") + c.what + (stable ? " (stable)" : ""));
            MessagesList m;
            m.thinking = c.thinking;
            m.user(quoted(std::string("Fix the build: ") + c.what + (stable ? " (stable)" : "")));
            bool summarised = false;
            for (int i = 1; i <= 12 && !summarised; ++i) {
                const std::string id = "q" + std::to_string(i);
                if (c.responses) {
                    r.call(id, R"({"cmd":"cat )" + id + "\"}").output(id, std::string(500, 'o') + id);
                } else {
                    m.assistant(thinking("t" + id) + "," + toolUse(id, id + ".cpp"))
                        .user("[" + toolResult(id, quoted(std::string(500, 'o') + id)) + "]");
                }
                std::string body = c.responses ? r.body() : m.body();
                body.insert(1, c.extra);
                const std::size_t before = defaultUpstream.requestCount();
                const HttpResponse reply =
                    send({.method = "POST", .target = c.target, .headers = c.headers, .body = body});
                ASSERT_TRUE(reply.ok()) << reply.error;
                ASSERT_EQ(reply.status, 200) << reply.body;
                const auto requests = defaultUpstream.requests();
                // Looks through the requests this one send caused. A summary request among them
                // must have the client's path, query included, and the client's headers, such as
                // the beta header that goes with context_management.
                for (std::size_t k = before; k < requests.size(); ++k) {
                    if (!isNativeSummaryRequest(requests[k])) continue;
                    EXPECT_EQ(requests[k].target, c.target);
                    for (const auto& [name, value] : c.headers) EXPECT_EQ(requests[k].header(name), value);
                }
                // A missing header and an empty one both count as no summary, and another round is
                // added.
                summarised = !reply.header("X-Zemtra-Compressed").value_or("").empty();
            }
            ASSERT_TRUE(summarised) << "no summary was made";
            const std::vector<std::string> got = forwardedList(c.responses ? "input" : "messages");
            const auto summary = std::find_if(got.begin(), got.end(), [](const std::string& element) {
                // The element is raw JSON, so the line breaks stand as a backslash and an n. The
                // closing quote right after S makes sure that the summary is the mock's whole
                // answer and nothing more.
                return element.find("compressed to summary]\\n\\nS\"") != std::string::npos;
            });
            EXPECT_NE(summary, got.end()) << "the summary is the server's text answer";
        }
    }
}

// A developer or system message in the middle of the history keeps its role: it stays beside the
// summary, which goes in as a user message, rather than being folded into it.
TEST_F(NativeCompressionTest, SystemMessagesInTheHistoryStayBesideTheSummary) {
    for (const bool stable : {false, true}) {
        // Applied anew for each mode. The first user text also differs between the two, so the
        // second mode cannot be served with the summary made in the first.
        applySettings(600, stable);
        struct Case {
            const char* what;
            const char* target;
            const char* list;
            std::function<std::string(int)> grow;  // the body after round i
            std::string middle;                    // the system message's client text
        };
        ResponsesItems r;
        r.message("developer", "You are an agent.").message("user", stable ? "Fix it, stable." : "Fix it.");
        MessagesList m;
        m.thinking = false;
        m.user(quoted(stable ? "Fix it, stable." : "Fix it."));
        const std::string developer = R"({"type":"message","role":"developer","content":"Approvals are now off."})";
        // System text as an entry of the messages list, besides the top-level system member that
        // body() writes.
        const std::string system = R"({"role":"system","content":[{"type":"text","text":"Approvals are now off."}]})";
        const Case cases[] = {
            {"responses developer message", "/v1/responses", "input",
             [&](int i) {
                 const std::string id = "d" + std::to_string(i);
                 // Goes in before round 2, so it has one round in front of it and the rest behind:
                 // old enough to lie in the history being summarised. It is pushed as raw text, so
                 // the same string can be looked for later.
                 if (i == 2) r.items.push_back(developer);
                 r.call(id, R"({"cmd":"cat )" + id + "\"}").output(id, std::string(500, 'o') + id);
                 return r.body();
             },
             developer},
            {"messages system message", "/v1/messages", "messages",
             [&](int i) {
                 const std::string id = "e" + std::to_string(i);
                 if (i == 2) m.messages.push_back(system);
                 m.assistant(toolUse(id, id + ".cpp")).user("[" + toolResult(id, quoted(std::string(500, 'o') + id)) + "]");
                 return m.body();
             },
             system},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stable ? ", stable prefix" : ""));
            bool summarised = false;
            for (int i = 1; i <= 12 && !summarised; ++i) {
                // grow(i) both adds its round and gives back the body, so it has to be called once
                // for each i and in order.
                const HttpResponse reply = send({.method = "POST", .target = c.target, .body = c.grow(i)});
                ASSERT_TRUE(reply.ok()) << reply.error;
                ASSERT_EQ(reply.status, 200) << reply.body;
                summarised = !reply.header("X-Zemtra-Compressed").value_or("").empty();
            }
            ASSERT_TRUE(summarised) << "no summary was made";
            const std::vector<std::string> got = forwardedList(c.list);
            // Looks for the notice alone; that the words after it are the server's answer is
            // checked in the test before this one.
            const auto summary = std::find_if(got.begin(), got.end(), [](const std::string& element) {
                return element.find("compressed to summary]") != std::string::npos;
            });
            // Has to be fatal: without a summary found, summary + 1 below would step past the end
            // of the list.
            ASSERT_NE(summary, got.end());
            EXPECT_EQ(*parsed(*summary).find("role"), json::Value("user"));
            // The search starts behind the summary, so the message has to come after it, and with
            // exactly the client's bytes.
            EXPECT_NE(std::find(summary + 1, got.end(), c.middle), got.end()) << "the system message is kept as sent";
        }
    }
}

}  // namespace
}  // namespace zemtra::test
