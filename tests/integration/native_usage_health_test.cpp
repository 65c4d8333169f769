// Token usage of replies in the Responses and Messages formats, through the real proxy into the
// snapshot and /health; the replies reach the client byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/replies/statistics.hpp"

namespace zemtra::test {
namespace {

// Sends one request per case through the proxy and checks three things about it: the reply body,
// the growth of TotalTokens in the server's snapshot, and the total that /health reports. The
// cases run in order against one fixture, so the token total carries over from case to case and
// each case measures a difference. Streams and plain JSON replies are both covered, along with two
// requests whose replies hold a usage member that must not be counted.
const std::string kResponsesBody =
    R"({"model":"m","stream":true,"store":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})";
const std::string kMessagesBody =
    R"({"model":"m","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

using NativeUsageTest = ProxyTest;

TEST_F(NativeUsageTest, RepliesOfBothFormatsCountIntoHealth) {
    // The usage here is null, so this event must add nothing; the stream's whole count comes from
    // the completed event, 120 + 30 = 150.
    const std::string created =
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n";
    const std::string completed =
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
        "{\"input_tokens\":120,\"output_tokens\":30,\"total_tokens\":150}}}\n\n";
    // The start event already carries an output count of 1, which the 40 of the later delta
    // replaces rather than adds to: 50 input + 10 cache read + 40 output = 100, not 101.
    const std::string start =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":50,"
        "\"cache_read_input_tokens\":10,\"output_tokens\":1}}}\n\n";
    const std::string delta =
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n";
    const std::string stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    // The usage member split across two writes on the way through.
    const std::size_t cut = completed.find("\"output_tokens\"") + 5;

    struct Case {
        const char* what;
        HttpRequest request;
        Reply reply;
        std::string replyBody;
        // Expected growth of TotalTokens; 0 means the reply's usage must be ignored, although its
        // body has an input_tokens of 4.
        std::int64_t tokens;
    };
    const std::vector<Case> cases = {
        {"responses stream",
         {.method = "POST", .target = "/v1/responses", .body = kResponsesBody},
         Reply::stream().chunk(created).pause(20ms).chunk(completed.substr(0, cut)).pause(20ms).chunk(
             completed.substr(cut)),
         created + completed,
         150},
        {"responses JSON via a named upstream",
         {.method = "POST", .target = "/local/responses", .body = kResponsesBody},
         Reply::json(200, R"({"id":"r","output":[],"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})"),
         R"({"id":"r","output":[],"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})",
         10},
        {"messages stream with beta query",
         {.method = "POST", .target = "/v1/messages?beta=true", .body = kMessagesBody},
         Reply::stream().chunk(start).pause(20ms).chunk(delta).pause(20ms).chunk(stop),
         start + delta + stop,
         100},
        {"messages JSON",
         {.method = "POST", .target = "/v1/messages", .body = kMessagesBody},
         Reply::json(200, R"({"id":"m","content":[],"usage":{"input_tokens":4,"output_tokens":2}})"),
         R"({"id":"m","content":[],"usage":{"input_tokens":4,"output_tokens":2}})",
         6},
        {"count_tokens is not a message request",
         {.method = "POST", .target = "/v1/messages/count_tokens", .body = kMessagesBody},
         Reply::json(200, R"({"usage":{"input_tokens":4}})"),
         R"({"usage":{"input_tokens":4}})",
         0},
        {"a GET of a stored response",
         {.method = "GET", .target = "/v1/responses"},
         Reply::json(200, R"({"usage":{"input_tokens":4}})"),
         R"({"usage":{"input_tokens":4}})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both upstreams get the same reply, so a case needs no word on which of them its target
        // is routed to.
        defaultUpstream.setReply(c.reply);
        localUpstream.setReply(c.reply);
        // Must be read before the request is sent, because the total still holds the tokens of the
        // earlier cases.
        const std::int64_t before = proxy.server().Snapshot().TotalTokens;
        const HttpResponse reply = send(c.request);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.body, c.replyBody);
        const Stats after = proxy.server().Snapshot();
        EXPECT_EQ(after.TotalTokens - before, c.tokens);
        // The rate is checked only where this case added tokens; after a case worth 0 it may still
        // reflect earlier ones, so nothing is claimed about it.
        if (c.tokens > 0) {
            EXPECT_GT(after.TokensPerSec, 0.0);
        }
        // Compared with the absolute total, not the difference, which also shows that asking for
        // /health adds no tokens of its own.
        const HttpResponse health = send({.method = "GET", .target = "/health"});
        EXPECT_EQ(healthTotalTokens(health.body), after.TotalTokens) << health.body;
    }
}

}  // namespace
}  // namespace zemtra::test
