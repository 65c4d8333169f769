// Responses conversations with the items agents send besides function calls: calls of the
// client's shell, patch and computer tools pair with their outputs and are compressed like
// function calls; the server's own tool items, a compaction and item references go on byte for
// byte; only an item of a type still unknown keeps the request untouched.

#include <algorithm>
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

// Returns the text as a complete JSON string, surrounding quotes and escapes included, so the
// builders below splice it straight after a colon and must not add quotes of their own. The
// newlines in a long output depend on this escaping.
std::string quoted(const std::string& text) { return json::toCanonical(json::Value(text)); }

// The loop stops at the first line that reaches 8000 characters and the cut then drops the excess,
// so the result is exactly 8000 long whatever the name. The pruning test relies on that figure,
// since the marker it looks for states the original size.
std::string longOutput(const std::string& name) {
    std::string text;
    for (int i = 0; text.size() < 8000; ++i) text += name + " line " + std::to_string(i) + "\n";
    return text.substr(0, 8000);
}

// Shapes as the API reference gives them.
struct Items {
    // Each element is the raw text of one input item, not a parsed value, because the tests
    // compare what was forwarded byte for byte.
    std::vector<std::string> items;

    // The text is stored unchecked, so it must be one whole JSON object. Returning the object
    // itself lets the builders chain.
    Items& add(std::string item) {
        items.push_back(std::move(item));
        return *this;
    }
    Items& user(const std::string& text) {
        return add(R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" + quoted(text) + "}]}");
    }
    // Unlike the other outputs here, this one carries its pairing key under "id" rather than
    // "call_id". For "l1" the call has id "lsh_l1" and call_id "l1", and the output has id "l1".
    Items& localShell(const std::string& id, const std::string& output) {
        add(R"({"type":"local_shell_call","id":"lsh_)" + id + R"(","call_id":")" + id +
            R"(","action":{"type":"exec","command":["cat","src/)" + id + R"(.cpp"],"env":{}},"status":"completed"})");
        return add(R"({"type":"local_shell_call_output","id":")" + id + R"(","output":)" + quoted(output) + "}");
    }
    // The output here is an array of results rather than a string, so the pair covers the case
    // where there is no plain text to cut.
    Items& shell(const std::string& id) {
        add(R"({"type":"shell_call","id":"sh_)" + id + R"(","call_id":")" + id +
            R"(","action":{"commands":["ls"],"timeout_ms":1000},"status":"completed"})");
        return add(R"({"type":"shell_call_output","call_id":")" + id +
                   R"(","output":[{"stdout":"a.cpp\n","stderr":"","outcome":{"type":"exit","exit_code":0}}]})");
    }
    Items& patch(const std::string& id, const std::string& output) {
        add(R"({"type":"apply_patch_call","id":"ap_)" + id + R"(","call_id":")" + id +
            R"(","operation":{"type":"update_file","path":"a.cpp","diff":"@@\n-a\n+b\n"},"status":"completed"})");
        return add(R"({"type":"apply_patch_call_output","call_id":")" + id + R"(","status":"completed","output":)" +
                   quoted(output) + "}");
    }
    // The output is an object holding a screenshot, another shape that has to come through pruning
    // unchanged.
    Items& computer(const std::string& id) {
        add(R"({"type":"computer_call","id":"cu_)" + id + R"(","call_id":")" + id +
            R"(","action":{"type":"screenshot"},"pending_safety_checks":[],"status":"completed"})");
        return add(R"({"type":"computer_call_output","call_id":")" + id +
                   R"(","output":{"type":"computer_screenshot","image_url":"https://example.test/s.png"}})");
    }
    // The arguments are JSON inside a JSON string, so their quotes are escaped in the raw text:
    // "f0" gives {\"p\":\"f0\"}.
    Items& function(const std::string& id, const std::string& output) {
        add(R"({"type":"function_call","call_id":")" + id + R"(","name":"read","arguments":"{\"p\":\")" + id + R"(\"}"})");
        return add(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" + quoted(output) + "}");
    }

    // Joins the stored texts unchanged, so element i of the sent input is exactly items[i] and can
    // be compared with what the upstream received.
    std::string body() const {
        std::string list;
        for (std::size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i];
        return R"({"model":"m","store":false,"input":[)" + list + "]}";
    }
};

// Kept as one constant because the tests locate and count the compaction by its exact text.
const std::string kCompaction =
    R"({"type":"compaction","id":"cmp_1","encrypted_content":")" + signatureFor("cmp_1") + "\"}";
// The item reference must stay last: the summary test fetches it with back().
const std::vector<std::string> kStandalone = {
    R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"parser"}})",
    R"({"type":"mcp_call","id":"mcp_1","server_label":"docs","name":"lookup","arguments":"{}","output":"found"})",
    R"({"type":"image_generation_call","id":"ig_1","status":"completed","result":"aGVsbG8="})",
    R"({"type":"code_interpreter_call","id":"ci_1","status":"completed","code":"1+1","container_id":"c","outputs":[]})",
    R"({"type":"file_search_call","id":"fs_1","status":"completed","queries":["parser"]})",
    R"({"type":"item_reference","id":"msg_0"})",
};

// The remotely compacted history, the server's own tool items, every pair kind, then enough
// function calls to push them out of the protected tail.
Items conversation() {
    // Yields 32 items: the compaction, a user message, six standalone items, five pairs of the
    // various tool kinds and seven function pairs. Just three outputs are long text, those of l1,
    // p1 and x1.
    Items c;
    c.add(kCompaction).user("Fix the parser.");
    for (const std::string& item : kStandalone) c.add(item);
    c.localShell("l1", longOutput("l1")).shell("s1").patch("p1", longOutput("p1")).computer("k1");
    c.add(R"({"type":"custom_tool_call","call_id":"x1","name":"grep","input":"parse"})")
        .add(R"({"type":"custom_tool_call_output","call_id":"x1","output":)" + quoted(longOutput("x1")) + "}");
    for (int i = 0; i < 7; ++i) c.function("f" + std::to_string(i), "ok " + std::to_string(i));
    return c;
}

class ResponsesItemsTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check setup would carry on with a fixture that failed to start.
        if (HasFatalFailure()) return;
        defaultUpstream.setHandler(strictNativeHandler("S"));
    }

    // Applies a fresh Config, so whatever is not set here falls back to its default. Host, port
    // and upstreams are therefore repeated, the port being the one the proxy already has.
    void applySettings(std::int64_t compressThreshold) {
        Config config;
        config.Host = "127.0.0.1";
        config.Port = proxy.port();
        config.Upstreams = fixtureUpstreams();
        config.CompressThreshold = compressThreshold;
        proxy.server().Apply(config);
    }

    // Searches backwards for the newest request that is not a summary request and slices its input
    // into the elements' original text. Parsing and writing them again could hide a change in the
    // bytes.
    std::vector<std::string> forwardedItems() {
        const auto all = defaultUpstream.requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (isNativeSummaryRequest(*it)) continue;
            const auto raw = findRawList(it->body, "input");
            // A fatal assertion cannot be used in a function that returns a value, hence the soft
            // check here and the guard before the spans are read.
            EXPECT_TRUE(raw.has_value()) << it->body;
            std::vector<std::string> out;
            if (raw)
                for (const ByteSpan& span : raw->elements) out.push_back(it->body.substr(span.begin, span.end - span.begin));
            return out;
        }
        return {};
    }
};

TEST_F(ResponsesItemsTest, PairedItemsArePrunedAndStandaloneItemsStayByteForByte) {
    const Items c = conversation();
    const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = c.body()});
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> got = forwardedItems();
    // Equal lengths show that no item was dropped or merged, which is what makes the comparison by
    // index below valid.
    ASSERT_EQ(got.size(), c.items.size());
    std::size_t pruned = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == c.items[i]) continue;
        // Only text outputs are cut, keeping their pairing ids.
        json::Value item, sent;
        // json::parse returns an error, so false means the text was parsed.
        ASSERT_FALSE(json::parse(got[i], item));
        ASSERT_FALSE(json::parse(c.items[i], sent));
        const std::string type = item.find("type")->asString();
        EXPECT_TRUE(type == "local_shell_call_output" || type == "apply_patch_call_output" ||
                    type == "custom_tool_call_output")
            << got[i].substr(0, 120);
        EXPECT_TRUE(item.find("output")->asString().starts_with("[Zemtra: tool output pruned, was 8000 chars]\n"));
        // Putting the original output back and comparing the whole items proves that nothing else
        // changed, neither the pairing key nor the status.
        item.asObject().set("output", *sent.find("output"));
        EXPECT_EQ(item, sent);
        ++pruned;
    }
    // The outputs of l1, p1 and x1. Without this count the loop would also pass if nothing had
    // been pruned.
    EXPECT_EQ(pruned, 3u);
}

// The history up to a compaction, which stands for all before it, stays in front as it is,
// whether the compaction comes first or after items the client kept beside it.
TEST_F(ResponsesItemsTest, SummaryKeepsTheHistoryUpToTheCompactionFirstAndNeverPartsAPair) {
    // The three long outputs alone far exceed this threshold, so a single request is enough to
    // trigger a summary.
    applySettings(1000);
    Items after;
    // Puts three items before the compaction, so it sits at index 3 and four items must be kept,
    // against one for the plain conversation.
    after.user("Start.").function("e0", "ok e0");
    for (const std::string& item : conversation().items) after.add(item);
    for (const Items& c : {conversation(), after}) {
        const std::size_t kept = static_cast<std::size_t>(
            std::find(c.items.begin(), c.items.end(), kCompaction) - c.items.begin()) + 1;
        SCOPED_TRACE("items up to the compaction: " + std::to_string(kept));
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = c.body()});
        ASSERT_TRUE(reply.ok()) << reply.error;
        ASSERT_EQ(reply.status, 200) << reply.body;  // the strict upstream took the rewritten list
        // One summary request and one forwarded turn. The count is taken as a difference because
        // both passes share the upstream.
        ASSERT_EQ(defaultUpstream.requestCount() - before, 2u);
        EXPECT_TRUE(reply.header("X-Zemtra-Compressed").has_value());
        const std::vector<std::string> got = forwardedItems();
        ASSERT_GT(got.size(), kept);
        for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(got[i], c.items[i]) << "item " << i;
        EXPECT_NE(got[kept].find("[Zemtra-proxy: earlier conversation ("), std::string::npos) << got[kept];
        EXPECT_EQ(std::count(got.begin(), got.end(), kCompaction), 1);
        EXPECT_LT(got.size(), c.items.size());
        // The item reference stands for history the server keeps; it is never summarised away.
        EXPECT_NE(std::find(got.begin(), got.end(), kStandalone.back()), got.end());
    }
}

// A reference to a call the server stores goes with the output that answers it: a summary never
// parts them (the strict server refuses the call without its output, and the reverse).
TEST_F(ResponsesItemsTest, AReferencedCallStaysWithItsOutput) {
    applySettings(1000);
    // The reference holds only the stored item's id, "fc_c0", while the output names the call as
    // "c0"; the request contains no call item with that call_id.
    const std::string reference = R"({"type":"item_reference","id":"fc_c0"})";
    Items c;
    c.user("Go on from the stored call.").add(reference);
    c.add(R"({"type":"function_call_output","call_id":"c0","output":)" + quoted(longOutput("c0")) + "}");
    for (int i = 1; i <= 8; ++i) c.function("f" + std::to_string(i), std::string(600, 'o'));
    const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = c.body()});
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.header("X-Zemtra-Compressed").has_value());
    const std::vector<std::string> got = forwardedItems();
    const auto at = std::find(got.begin(), got.end(), reference);
    ASSERT_NE(at, got.end());
    // The output must directly follow the reference, so a next element has to exist before it is
    // read.
    ASSERT_NE(at + 1, got.end());
    EXPECT_NE((at + 1)->find(R"("call_id":"c0")"), std::string::npos) << *(at + 1);
}

TEST_F(ResponsesItemsTest, OnlyAnUnknownItemKeepsTheRequestUntouched) {
    Items c = conversation();
    // Index 2 places the unknown item right after the compaction and the user message, ahead of
    // all the tool items.
    c.items.insert(c.items.begin() + 2, R"({"type":"future_tool_call","id":"ft_1","status":"completed"})");
    const std::string body = c.body();
    const HttpResponse reply = send({.method = "POST", .target = "/v1/responses", .body = body});
    ASSERT_TRUE(reply.ok()) << reply.error;
    // The body still contains the three long outputs that the first test sees cut, so equality
    // over the whole text shows that one unknown item turns off pruning for the entire request.
    EXPECT_EQ(defaultUpstream.requests().back().body, body);
}

}  // namespace
}  // namespace zemtra::test
