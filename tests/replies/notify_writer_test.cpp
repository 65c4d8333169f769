/*
 * Checks how a notice is put in front of a chat reply on its way to the client. With status 200, a
 * plain event stream gets the notice as an extra event right after the head and then flows
 * through, while other bodies are held until finish, which sends them rewritten or, if the notice
 * cannot go in, as they came. Error statuses pass straight through. Headers are set first, since
 * the path depends on them and on the status; then each chunk is written and flushed, and finish
 * comes last. A recording client shows what arrived and when.
 */
#include "zemtraproxy/replies/notify_writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zemtraproxy/json/json.hpp"

namespace zemtra {
namespace {

const std::string kNotice = "[Zemtra-proxy: 12 older messages summarised]";

// Stands for the client's connection: keeps what reached it, in order.
class RecordingWriter final : public ReplyWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int status) override {
        ++heads;
        sentStatus = status;
        // A copy, because the live map can still change after the head has gone out.
        headersAtHead = headers;
        // Zero here shows that no body byte, the notice included, went ahead of the head.
        bodyAtHead = body.size();
    }
    Error write(std::string_view bytes) override {
        // Fails before the append, so body holds only what was accepted.
        if (failWrites) return Error("connection reset");
        body.append(bytes);
        return {};
    }
    Error flush() override {
        ++flushes;
        return {};
    }
    void writeTrailers(const Headers& t) override { trailers = t; }

    Headers headers;
    int heads = 0;
    int sentStatus = 0;
    Headers headersAtHead;
    std::size_t bodyAtHead = 0;
    std::string body;
    int flushes = 0;
    // Has no value until writeTrailers is called, which tells a missing call apart from a call
    // with an empty map.
    std::optional<Headers> trailers;
    bool failWrites = false;
};

// The forwarder's order of calls for one reply: head, then each chunk followed by a flush.
void forward(NotifyWriter& w, int status, const std::vector<std::string>& chunks) {
    w.writeHeader(status);
    for (const auto& chunk : chunks) {
        // An Error that tests true is a failure, so this helper suits only clients that accept
        // writes; the failing client is driven by hand.
        EXPECT_FALSE(w.write(chunk));
        EXPECT_FALSE(w.flush());
    }
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

// The first choice's message reasoning text of a reply as the client got it.
std::optional<std::string> firstReasoning(const std::string& body) {
    json::Value reply;
    // parse returns a true value on failure, so a body that is not JSON gives nullopt, which never
    // equals an expected text.
    if (json::parse(body, reply)) return std::nullopt;
    const json::Value* choices = reply.find("choices");
    if (choices == nullptr || !choices->isArray() || choices->asArray().empty()) return std::nullopt;
    const json::Value* message = choices->asArray().front().find("message");
    if (message == nullptr) return std::nullopt;
    const json::Value* reasoning = message->find("reasoning_content");
    if (reasoning == nullptr || !reasoning->isString()) return std::nullopt;
    return reasoning->asString();
}

TEST(NoticeEvent, IsOneCanonicalChunkEvent) {
    // Canonical means no spaces and members in alphabetical order at each level. The two line
    // breaks after the notice are escaped inside the JSON string, while the two at the very end
    // are real and close the event.
    EXPECT_EQ(noticeEvent("[Zemtra-proxy: summary made]"),
              "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"[Zemtra-proxy: summary made]\\n\\n\","
              "\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}],\"created\":0,"
              "\"id\":\"zemtra-proxy-notice\",\"model\":\"zemtra-proxy\",\"object\":\"chat.completion.chunk\"}"
              "\n\n");
}

TEST(NoticeEvent, EscapesTheNoticeLikeAnyCanonicalText) {
    const std::string event = noticeEvent("a<b>&\"c\"\xe2\x80\xa8");
    EXPECT_NE(event.find("\"reasoning_content\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\u2028\\n\\n\""),
              std::string::npos)
        << event;
    // Exactly one event: a client splitting on blank lines must see it whole.
    EXPECT_EQ(event.find("\n\n"), event.size() - 2);
}

TEST(NotifyWriterStream, NoticeLeadsTheUpstreamEventsUntouched) {
    for (const char* type : {"text/event-stream", "text/event-stream; charset=utf-8"}) {
        SCOPED_TRACE(type);
        RecordingWriter client;
        NotifyWriter w(client, kNotice);
        w.header().add("Content-Type", type);
        // The length of the upstream body alone. The notice makes the reply longer, so passing 512
        // on would make the client stop reading too early.
        w.header().add("Content-Length", "512");
        const std::vector<std::string> chunks = {
            "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
            "data: {\"choices\":[{\"delta\":{\"content\":\" <there>\"}}],  \"x\":1.50}\n\n",
            "data: [DONE]\n\n",
        };
        forward(w, 200, chunks);
        w.finish();

        EXPECT_EQ(client.heads, 1);
        EXPECT_EQ(client.sentStatus, 200);
        EXPECT_FALSE(client.headersAtHead.has("Content-Length"));
        EXPECT_EQ(client.headersAtHead.get("Content-Type"), type);
        EXPECT_EQ(client.bodyAtHead, 0u);
        // The second chunk has uneven spacing, a raw < and 1.50, which canonical output would
        // change or escape, so equality shows that the events are not parsed and written again.
        EXPECT_EQ(client.body, noticeEvent(kNotice) + joined(chunks));
        // One flush for each of the three chunks: the notice causes none of its own and leaves
        // with the first chunk's flush.
        EXPECT_EQ(client.flushes, 3);
    }
}

// An encoded reply, stream or not, cannot take the notice: it reaches the client as it came
// (a plain one with the length of what came).
TEST(NotifyWriter, EncodedRepliesPassUntouched) {
    for (const char* type : {"text/event-stream", "application/json"}) {
        SCOPED_TRACE(type);
        RecordingWriter client;
        NotifyWriter w(client, kNotice);
        w.header().add("Content-Type", type);
        w.header().add("Content-Encoding", "gzip");
        w.header().add("Content-Length", "4");
        // The lengths are given because the second chunk ends in a zero byte, which a plain C
        // string would lose. Together they make the 4 bytes announced above.
        const std::vector<std::string> chunks = {std::string("\x1f\x8b", 2), std::string("\x08\x00", 2)};
        forward(w, 200, chunks);
        w.finish();

        EXPECT_EQ(client.heads, 1);
        EXPECT_EQ(client.bodyAtHead, 0u);
        EXPECT_EQ(client.headersAtHead.get("Content-Length"), "4");
        EXPECT_EQ(client.body, joined(chunks));
    }
}

TEST(NotifyWriterStream, TrailersAndHeaderMapReachTheClient) {
    RecordingWriter client;
    NotifyWriter w(client, kNotice);
    w.header().set("Content-Type", "text/event-stream");
    // The writer hands out the client's own map, not a copy, so a header set through either one is
    // seen by both.
    EXPECT_EQ(&w.header(), &client.headers);
    forward(w, 200, {"data: [DONE]\n\n"});
    Headers trailers;
    trailers.add("X-Trailer", "done");
    // finish has not been called: on a stream the trailers go on at once.
    w.writeTrailers(trailers);
    ASSERT_TRUE(client.trailers.has_value());
    EXPECT_EQ(client.trailers->get("X-Trailer"), "done");
}

TEST(NotifyWriterStream, ClientWriteErrorsComeBackToTheForwarder) {
    RecordingWriter client;
    client.failWrites = true;
    NotifyWriter w(client, kNotice);
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);  // the failed notice write is dropped, not fatal
    // writeHeader returns nothing and so cannot report the lost notice; this write is the first
    // call through which the forwarder can learn that the connection is gone.
    const Error err = w.write("data: x\n\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "connection reset");
}

TEST(NotifyWriterBuffered, NothingReachesTheClientBeforeFinish) {
    RecordingWriter client;
    NotifyWriter w(client, kNotice);
    w.header().set("Content-Type", "application/json");
    // Neither chunk is valid JSON alone, so the body can only be rewritten once both have been
    // joined.
    forward(w, 200, {"{\"choices\":[{\"message\":", "{\"content\":\"ok\"}}]}"});

    // The head has to wait too, because Content-Length is known only after the notice is in the
    // body.
    EXPECT_EQ(client.heads, 0);
    EXPECT_EQ(client.flushes, 0);
    EXPECT_TRUE(client.body.empty());

    w.finish();
    EXPECT_EQ(client.heads, 1);
    EXPECT_EQ(client.sentStatus, 200);
    EXPECT_EQ(client.bodyAtHead, 0u);
    // The message had no reasoning text, so the notice becomes all of it and ends in a single line
    // break.
    EXPECT_EQ(firstReasoning(client.body), kNotice + "\n");
    EXPECT_EQ(client.flushes, 1);
}

TEST(NotifyWriterBuffered, NoticeGoesInFrontOfTheFirstReasoningText) {
    struct Case {
        const char* name;
        std::string message;
        std::string reasoning;
    };
    // Only a string counts as reasoning to keep: the notice, a blank line and the old text. The
    // empty string is still a string, so it gets two line breaks, while a missing, null, number or
    // object value is replaced by the notice and one.
    const Case cases[] = {
        {"string reasoning", R"({"content":"x","reasoning_content":"R"})", kNotice + "\n\nR"},
        {"empty string reasoning", R"({"reasoning_content":""})", kNotice + "\n\n"},
        {"no reasoning member", R"({"content":"x"})", kNotice + "\n"},
        {"null reasoning", R"({"reasoning_content":null})", kNotice + "\n"},
        {"number reasoning", R"({"reasoning_content":7})", kNotice + "\n"},
        {"object reasoning", R"({"reasoning_content":{"text":"R"}})", kNotice + "\n"},
        {"empty message", "{}", kNotice + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWriter client;
        NotifyWriter w(client, kNotice);
        w.header().set("Content-Type", "application/json");
        // Wrong on purpose, so a length that was merely passed on would be noticed.
        w.header().set("Content-Length", "9999");
        forward(w, 200, {"{\"choices\":[{\"index\":0,\"message\":" + c.message + "}]}"});
        w.finish();

        EXPECT_EQ(firstReasoning(client.body), c.reasoning);
        // Comparing the full list also proves that the old 9999 is gone, not just joined by a
        // second value. The view is of a temporary string that lasts until this statement ends.
        EXPECT_EQ(client.headersAtHead.values("Content-Length"),
                  std::vector<std::string_view>{std::to_string(client.body.size())});
    }
}

TEST(NotifyWriterBuffered, RewriteKeepsEveryOtherMemberAndNumberText) {
    RecordingWriter client;
    NotifyWriter w(client, "N");
    w.header().set("Content-Type", "application/json; charset=utf-8");
    // Members are out of order, and the numbers 1e3, -0, 1.50 and the 30-digit total would lose
    // their spelling or digits if they went through a double.
    const std::string upstream = R"({
  "model": "qwen-32b", "object": "chat.completion", "id": "cmpl-1", "created": 1e3,
  "usage": {"total_tokens": 123456789012345678901234567890, "prompt_tokens": -0},
  "choices": [
    {"message": {"role": "assistant", "reasoning_content": "think", "content": "a<b"},
     "index": 0, "finish_reason": "stop", "logprobs": null},
    {"message": {"role": "assistant", "reasoning_content": "other", "content": "c"},
     "index": 1, "finish_reason": "length", "score": 1.50}
  ],
  "system_fingerprint": "fp"
})";
    forward(w, 200, {upstream.substr(0, 100), upstream.substr(100)});
    w.finish();

    // Members come out sorted and < is escaped, but the number text is unchanged. The notice goes
    // into the first choice only; the second keeps its reasoning as "other".
    const std::string expected =
        R"({"choices":[)"
        R"({"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":"a\u003cb",)"
        R"("reasoning_content":"N\n\nthink","role":"assistant"}},)"
        R"({"finish_reason":"length","index":1,"message":{"content":"c","reasoning_content":"other",)"
        R"("role":"assistant"},"score":1.50}],)"
        R"("created":1e3,"id":"cmpl-1","model":"qwen-32b","object":"chat.completion",)"
        R"("system_fingerprint":"fp",)"
        R"("usage":{"prompt_tokens":-0,"total_tokens":123456789012345678901234567890}})";
    EXPECT_EQ(client.body, expected);
    EXPECT_EQ(client.headersAtHead.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(client.headersAtHead.get("Content-Type"), "application/json; charset=utf-8");
}

TEST(NotifyWriterBuffered, UnusableBodiesGoOutAsSentWithTheirLength) {
    // The brackets balance and the message is an object, so depth beyond json::kMaxDepth is the
    // only reason this body cannot be rewritten.
    const std::string tooDeep =
        "{\"choices\":[{\"message\":{\"x\":" + std::string(json::kMaxDepth + 10, '[') +
        std::string(json::kMaxDepth + 10, ']') + "}}]}";
    // The explicit length keeps the zero bytes, which would otherwise end the string at the fourth
    // byte.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x4a\xce\xc8\xcf\x00\x00", 18);
    struct Case {
        const char* name;
        // nullptr stands for two Content-Type headers, JSON first and event stream second; an
        // empty string stands for none at all.
        const char* contentType;
        std::string body;
    };
    // Each body is unusable for its own reason: not JSON, no object as the first choice's message,
    // too deep, or encoded. Several have odd spacing or 1.0 and 1.50, so a needless rewrite into
    // canonical form would show. The capitalised stream type is held like JSON, as the type is
    // matched by case, and then fails to parse.
    const Case cases[] = {
        {"event stream in capitals", "Text/Event-Stream", "data: {\"choices\":[]}\n\ndata: [DONE]\n\n"},
        {"first Content-Type wins", nullptr, "data: [DONE]\n\n"},
        {"no Content-Type", "", "{\"choices\" : [ ] }"},
        {"empty choices", "application/json", "{ \"choices\": [], \"id\": 1.0 }"},
        {"null message", "application/json", "{\"choices\":[{\"message\":null}],\"x\":1.50}"},
        {"string message", "application/json", "{\"choices\":[{\"message\":\"hi\"}]}"},
        {"no message", "application/json", "{\"choices\":[{\"delta\":{}}]}"},
        {"first choice not an object", "application/json", "{\"choices\":[1,{\"message\":{}}]}"},
        {"choices an object", "application/json", "{\"choices\":{\"message\":{}}}"},
        {"list body", "application/json", "[{\"choices\":[{\"message\":{}}]}]"},
        {"string body", "application/json", "\"choices\""},
        {"malformed", "application/json", "{\"choices\":[{\"message\":{}}]"},
        {"trailing garbage", "application/json", "{\"choices\":[{\"message\":{}}]} x"},
        {"empty body", "application/json", ""},
        {"nesting too deep", "application/json", tooDeep},
        {"gzip-encoded JSON", "application/json", gzipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWriter client;
        NotifyWriter w(client, kNotice);
        if (c.contentType == nullptr) {
            w.header().add("Content-Type", "application/json");
            w.header().add("Content-Type", "text/event-stream");
        } else if (*c.contentType != '\0') {
            w.header().set("Content-Type", c.contentType);
        }
        w.header().set("Content-Length", "1");
        // Leaves two wrong lengths under differently cased names; a single correct one must remain
        // at the end.
        w.header().add("content-length", "2");
        if (c.body == gzipped) w.header().set("Content-Encoding", "gzip");
        forward(w, 200, {c.body});
        // Even a body that cannot take the notice is held, since that is decided only once all of
        // it is there. It also shows that the second Content-Type did not start a stream.
        EXPECT_EQ(client.heads, 0);
        w.finish();

        EXPECT_EQ(client.heads, 1);
        EXPECT_EQ(client.sentStatus, 200);
        EXPECT_EQ(client.body, c.body);
        // The length is that of the bytes as sent, so the empty body gets "0".
        EXPECT_EQ(client.headersAtHead.values("Content-Length"),
                  std::vector<std::string_view>{std::to_string(c.body.size())});
    }
}

TEST(NotifyWriterBuffered, FinishSendsOnlyOnce) {
    RecordingWriter client;
    NotifyWriter w(client, kNotice);
    w.header().set("Content-Type", "application/json");
    forward(w, 200, {"{\"choices\":[{\"message\":{}}]}"});
    w.finish();
    const std::string first = client.body;
    // A repeated finish must be harmless: a second head or body would corrupt the reply for the
    // client.
    w.finish();
    EXPECT_EQ(client.heads, 1);
    EXPECT_EQ(client.body, first);
    EXPECT_EQ(client.flushes, 1);
}

TEST(NotifyWriterPassThrough, OtherStatusesGoOutByteForByte) {
    // With status 200 this body would take the notice, so the status alone is what keeps it
    // unchanged here.
    const std::string rewritable = "{\"choices\":[{\"message\":{\"reasoning_content\":\"R\"}}]}";
    for (int status : {400, 404, 500, 502}) {
        for (const char* type : {"application/json", "text/event-stream"}) {
            SCOPED_TRACE(std::to_string(status) + " " + type);
            RecordingWriter client;
            NotifyWriter w(client, kNotice);
            w.header().set("Content-Type", type);
            w.header().set("Content-Length", std::to_string(rewritable.size()));
            forward(w, status, {rewritable.substr(0, 10), rewritable.substr(10)});
            w.finish();

            EXPECT_EQ(client.heads, 1);
            EXPECT_EQ(client.sentStatus, status);
            EXPECT_EQ(client.headersAtHead.get("Content-Length"), std::to_string(rewritable.size()));
            EXPECT_EQ(client.body, rewritable);
            // Two chunks, two flushes: they are passed on as they come, and finish adds none
            // because nothing was held back.
            EXPECT_EQ(client.flushes, 2);
        }
    }
}

TEST(NotifyWriterPassThrough, WriteBeforeAnyHeadGoesStraightThrough) {
    RecordingWriter client;
    NotifyWriter w(client, kNotice);
    w.header().set("Content-Type", "application/json");
    // Holding back starts in writeHeader. Without that call the JSON type has no effect, and the
    // body goes out without a notice.
    EXPECT_FALSE(w.write("{\"choices\":[{\"message\":{}}]}"));
    EXPECT_FALSE(w.flush());
    // Nothing is held, so finish sends no head, no body and no flush; the one flush counted below
    // is the explicit call above.
    w.finish();

    EXPECT_EQ(client.heads, 0);  // the client's writer sends its own default head
    EXPECT_EQ(client.body, "{\"choices\":[{\"message\":{}}]}");
    EXPECT_EQ(client.flushes, 1);
}

}  // namespace
}  // namespace zemtra
