// Token usage of the three formats' replies through the real proxy, as servers write them:
// each reply's tokens reach /health, and the reply reaches the client byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/zlib_encoding.hpp"

namespace zemtra::test {
namespace {

// The chat requests ask for a stream even where the scripted reply is plain JSON, so counting has
// to follow the reply's real form and not the request's stream flag.
const std::string kChatBody = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kResponsesBody =
    R"({"model":"m","stream":true,"store":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})";
const std::string kMessagesBody =
    R"({"model":"m","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// One exchange with its expected outcome. For an encoded reply replyBody holds the compressed
// bytes, because the client must get them undecoded; tokens is the growth of the total, not the
// total itself.
struct Shape {
    std::string what;
    HttpRequest request;
    Reply reply;
    std::string replyBody;  // what the client must get
    std::int64_t tokens;
};

class UsageShapesTest : public ProxyTest {
protected:
    // Sends the request against the scripted reply; the tokens counted go to /health.
    void expectCounted(const Shape& s) {
        SCOPED_TRACE(s.what);
        defaultUpstream.setReply(s.reply);
        // The total adds up over all exchanges with this proxy, so only the difference to this
        // earlier reading belongs to the reply. It has to be read before the request goes out.
        const std::int64_t before = proxy.server().Snapshot().TotalTokens;
        const HttpResponse reply = send(s.request);
        // A failed assertion here leaves only this helper; the calling test goes on unless it
        // checks for that itself.
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.body, s.replyBody);
        const HttpResponse health = send({.method = "GET", .target = "/health"});
        ASSERT_EQ(health.status, 200);
        EXPECT_EQ(healthTotalTokens(health.body) - before, s.tokens) << health.body;
    }
};

HttpRequest post(std::string target, const std::string& body, Fields headers = {}) {
    return {.method = "POST", .target = std::move(target), .headers = std::move(headers), .body = body};
}

// A space follows each colon and comma, so a search for a name and its number without one would
// find nothing. 1000 + 20 = 1020.
const std::string kChatSpaced =
    "{\"id\": \"c1\", \"object\": \"chat.completion\", \"choices\": [{\"index\": 0, \"message\": {\"role\": "
    "\"assistant\", \"content\": \"ok\"}, \"finish_reason\": \"stop\"}], \"usage\": {\"prompt_tokens\": 1000, "
    "\"completion_tokens\": 20, \"total_tokens\": 1020}}";
// Both the content and the arguments hold usage-like text inside JSON strings, ahead of the real
// object. Only the last 1000 + 20 may count, not the 5 or the 64000.
const std::string kChatToolCall =
    R"({"id":"c2","choices":[{"index":0,"message":{"role":"assistant","content":"say \"prompt_tokens\": 5","tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"usage\":{\"prompt_tokens\":64000}}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1000,"completion_tokens":20,"total_tokens":1020}})";
// Each chunk repeats the running usage: 1001, 1002, then 1020. The last one stands for the reply;
// adding them up would give 3023.
const std::string kChatRepeated =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":1000,"
    "\"completion_tokens\":1,\"total_tokens\":1001}}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"b\"}}],\"usage\":{\"prompt_tokens\":1000,"
    "\"completion_tokens\":2,\"total_tokens\":1002}}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":20,\"total_tokens\":1020}}\n\n"
    "data: [DONE]\n\n";
// The first event has a null usage, and the function call's arguments hold escaped usage text
// before the real object. The 1500 cached tokens are already part of the input, so the count is
// 2000 + 20 = 2020.
const std::string kResponsesSpaced =
    "event: response.created\n"
    "data: {\"type\": \"response.created\", \"response\": {\"id\": \"resp_1\", \"usage\": null}}\n\n"
    "event: response.completed\n"
    "data: {\"type\": \"response.completed\", \"response\": {\"id\": \"resp_1\", \"output\": [{\"type\": "
    "\"function_call\", \"arguments\": \"{\\\"usage\\\": {\\\"input_tokens\\\": 9}}\"}], \"usage\": "
    "{\"input_tokens\": 2000, \"input_tokens_details\": {\"cached_tokens\": 1500}, \"output_tokens\": 20, "
    "\"total_tokens\": 2020}}}\n\n";
// The input count comes in message_start and the final output count in message_delta. The later 20
// replaces the early 1, giving 2020 and not 2021. The text delta is the bare word usage, which
// must not be taken for a member name.
const std::string kMessagesSpaced =
    "event: message_start\n"
    "data: {\"type\": \"message_start\", \"message\": {\"id\": \"msg_1\", \"content\": [], \"usage\": "
    "{\"input_tokens\": 2000, \"cache_creation_input_tokens\": 0, \"cache_read_input_tokens\": 0, "
    "\"output_tokens\": 1}}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\": \"content_block_delta\", \"index\": 0, \"delta\": {\"type\": \"text_delta\", \"text\": "
    "\"usage\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\": \"message_delta\", \"delta\": {\"stop_reason\": \"end_turn\"}, \"usage\": "
    "{\"output_tokens\": 20}}\n\n"
    "event: message_stop\n"
    "data: {\"type\": \"message_stop\"}\n\n";
// Here the misleading output_tokens is a real JSON member inside the tool input, not text in a
// string, so only its place in the tree tells it from the usage: 1000 + 20 count.
const std::string kMessagesToolUse =
    R"({"id":"msg_2","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"write","input":{"output_tokens":64000}}],"stop_reason":"tool_use","usage":{"input_tokens":1000,"output_tokens":20}})";
// The top-level usage is what was billed for the reply; the iterations break it down.
const std::string kMessagesCompaction =
    R"({"id":"msg_3","type":"message","role":"assistant","content":[{"type":"compaction","content":"Summary of the conversation"},{"type":"text","text":"Done."}],"usage":{"input_tokens":23000,"output_tokens":1000,"iterations":[{"type":"compaction","input_tokens":180000,"output_tokens":3500},{"type":"message","input_tokens":23000,"output_tokens":1000}]}})";
// In this format the cache counts come on top of input_tokens: 10 + 100 + 900 + 10 = 1020. The
// cache_creation object only splits up the same 100; adding it too would give 1120.
const std::string kMessagesCache =
    R"({"id":"msg_4","content":[],"usage":{"input_tokens":10,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":0},"cache_read_input_tokens":900,"output_tokens":10}})";

TEST_F(UsageShapesTest, EachFormatsRepliesCountAsTheServerReportsThem) {
    const std::string chatCompact =
        R"({"id":"c3","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":20,"total_tokens":1020}})";
    // The number is zlib's window setting, which also picks the wrapper: 31 writes gzip, 15 a zlib
    // header, and -15 no header at all.
    const std::string gzipped = zlibEncoded(kChatSpaced, 31);
    const std::string zlibbed = zlibEncoded(kMessagesToolUse, 15);
    // This goes out as "deflate", just like the zlib-wrapped reply, so the reader has to tell the
    // two forms apart by their bytes.
    const std::string bare = zlibEncoded(kResponsesSpaced, -15);
    const std::string gzipStream = zlibEncoded(kMessagesSpaced, 31);
    const Fields gzipAccepted = {{"Accept-Encoding", "gzip, deflate"}};
    // The length is given because the bytes include a zero, at which a plain C string would end
    // after two bytes.
    const std::string brotli("\x1b\x02\x00\xf8", 4);
    // The gzip stream is cut after 40 compressed bytes, so decoding must carry on across writes.
    // Compaction counts 23000 + 1000 = 24000 and leaves out the 183500 of its first iteration. A
    // reply without usage adds 0, also with status 529.
    const std::vector<Shape> shapes = {
        {"chat JSON, compact", post("/v1/chat/completions", kChatBody), Reply::json(200, chatCompact), chatCompact,
         1020},
        {"chat JSON written with spaces", post("/v1/chat/completions", kChatBody), Reply::json(200, kChatSpaced),
         kChatSpaced, 1020},
        {"chat JSON gzip-encoded", post("/v1/chat/completions", kChatBody, gzipAccepted),
         Reply::json(200, gzipped).header("Content-Encoding", "gzip"), gzipped, 1020},
        {"chat tool call holding usage as text", post("/v1/chat/completions", kChatBody),
         Reply::json(200, kChatToolCall), kChatToolCall, 1020},
        {"chat stream repeating its cumulative usage", post("/v1/chat/completions", kChatBody),
         Reply::stream().chunk(kChatRepeated), kChatRepeated, 1020},
        {"chat reply without usage", post("/v1/chat/completions", kChatBody),
         Reply::json(200, R"({"id":"c4","choices":[]})"), R"({"id":"c4","choices":[]})", 0},
        {"responses stream written with spaces", post("/v1/responses", kResponsesBody),
         Reply::stream().chunk(kResponsesSpaced), kResponsesSpaced, 2020},
        {"responses stream in bare deflate", post("/v1/responses", kResponsesBody, gzipAccepted),
         Reply::stream().header("Content-Encoding", "deflate").chunk(bare), bare, 2020},
        {"responses reply without usage", post("/v1/responses", kResponsesBody),
         Reply::json(200, R"({"error":{"message":"no"}})"), R"({"error":{"message":"no"}})", 0},
        {"messages stream written with spaces", post("/v1/messages", kMessagesBody),
         Reply::stream().chunk(kMessagesSpaced), kMessagesSpaced, 2020},
        {"messages stream gzip-encoded", post("/v1/messages", kMessagesBody, gzipAccepted),
         Reply::stream().header("Content-Encoding", "gzip").chunk(gzipStream.substr(0, 40)).pause(10ms).chunk(
             gzipStream.substr(40)),
         gzipStream, 2020},
        {"messages tool_use input holding output_tokens, zlib deflate",
         post("/v1/messages", kMessagesBody, gzipAccepted),
         Reply::json(200, zlibbed).header("Content-Encoding", "deflate"), zlibbed, 1020},
        {"messages compaction iterations", post("/v1/messages", kMessagesBody), Reply::json(200, kMessagesCompaction),
         kMessagesCompaction, 24000},
        {"messages cache reads and writes", post("/v1/messages", kMessagesBody), Reply::json(200, kMessagesCache),
         kMessagesCache, 1020},
        {"messages reply without usage", post("/v1/messages", kMessagesBody),
         Reply::json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
         R"({"type":"error","error":{"type":"overloaded_error"}})", 0},
        {"an encoding the proxy cannot read passes and counts nothing", post("/v1/messages", kMessagesBody),
         Reply::json(200, brotli).header("Content-Encoding", "br"), brotli, 0},
    };
    for (const Shape& s : shapes) expectCounted(s);
}

// The usage object cut at each of its bytes between two writes counts as the whole.
TEST_F(UsageShapesTest, AUsageObjectSplitAtEveryByteCountsOnce) {
    // The two references are bound to constants at namespace scope, which outlive the array.
    struct Stream {
        const char* what;
        std::string target;
        const std::string& body;
        const std::string& reply;
        std::string_view usageAfter;  // the usage object is the first one after this
        std::int64_t tokens;
    };
    // The anchors pick the last usage of each stream. Their closing quotes make them match the
    // data line and not the event line before it, which names the same event without quotes.
    const Stream streams[] = {
        {"chat", "/v1/chat/completions", kChatBody, kChatRepeated, "\"choices\":[]", 1020},
        {"responses", "/v1/responses", kResponsesBody, kResponsesSpaced, "response.completed\"", 2020},
        {"messages", "/v1/messages", kMessagesBody, kMessagesSpaced, "message_delta\", \"delta", 2020},
    };
    for (const Stream& s : streams) {
        // The escaped usage in the function call's arguments is not found, since a backslash
        // stands before its closing quote.
        const std::size_t from = s.reply.find("\"usage\"", s.reply.find(s.usageAfter));
        const std::size_t to = s.reply.find('}', from) + 1;
        // If nothing is found, from is npos and to wraps to 0, so the loop would run no cut and
        // the test would pass unnoticed.
        ASSERT_NE(from, std::string::npos) << s.what;
        for (std::size_t cut = from; cut <= to; ++cut) {
            // The pause gives the first piece time to arrive alone. At the first cut the whole
            // usage name is still in the second piece.
            expectCounted({std::string(s.what) + " cut at " + std::to_string(cut), post(s.target, s.body),
                           Reply::stream().chunk(s.reply.substr(0, cut)).pause(5ms).chunk(s.reply.substr(cut)),
                           s.reply, s.tokens});
            // One broken cut would otherwise repeat its failure for each of the following ones.
            if (HasFatalFailure()) return;
        }
    }
}

// Only for requests whose reply it reads, the upstream is offered the codings the proxy reads.
TEST_F(UsageShapesTest, UpstreamIsOfferedOnlyCodingsTheProxyReads) {
    struct Case {
        HttpRequest request;
        // Without a value, the upstream must see no Accept-Encoding header at all.
        std::optional<std::string> offered;
    };
    // Readable codings keep their order and weight: "br, gzip;q=0.8, zstd, deflate" becomes
    // "gzip;q=0.8, deflate". If none is left, or the client sends "*", identity is asked for. A
    // missing header stays missing, and the model list request passes unchanged.
    const Case cases[] = {
        {post("/v1/chat/completions", kChatBody, {{"Accept-Encoding", "br, gzip;q=0.8, zstd, deflate"}}),
         "gzip;q=0.8, deflate"},
        {post("/v1/messages", kMessagesBody, {{"Accept-Encoding", "br"}}), "identity"},
        {post("/v1/responses", kResponsesBody, {{"Accept-Encoding", "*"}}), "identity"},
        {post("/v1/responses", kResponsesBody), std::nullopt},
        {{.method = "GET", .target = "/v1/models", .headers = {{"Accept-Encoding", "br, gzip"}}}, "br, gzip"},
    };
    defaultUpstream.setReply(Reply::json(200, "{}"));
    for (const Case& c : cases) {
        // The count is taken before sending so that the wait below is for this case's request and
        // back() is not an earlier one.
        const std::size_t seen = defaultUpstream.requestCount();
        ASSERT_TRUE(send(c.request).ok()) << c.request.target;
        ASSERT_TRUE(defaultUpstream.waitForRequests(seen + 1, 5s));
        EXPECT_EQ(defaultUpstream.requests().back().header("Accept-Encoding"), c.offered) << c.request.target;
    }
}

}  // namespace
}  // namespace zemtra::test
