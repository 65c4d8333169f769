/*
 * Feeds replies in three API formats to a UsageReader and checks how many tokens it reports. Each
 * read returns only what that write added, and the reader keeps its state between writes, so the
 * returns add up to total() however the reply is cut. The UsageShape says which members count and
 * where the usage object may sit; whether the text is plain JSON or an event stream, the reader
 * has to find out from the bytes. One table drives the main test, and two further tests cover
 * early reporting and a large body.
 */
#include "zemtraproxy/replies/usage_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemtra {
namespace {

// Streams and bodies as the formats' servers send them.
const std::string kResponsesStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"max_output_tokens\":null,"
    "\"usage\":null}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"say \\\"input_tokens\\\":99\"}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"max_output_tokens\":4096,"
    "\"usage\":{\"input_tokens\":1200,\"input_tokens_details\":{\"cached_tokens\":1000},"
    "\"output_tokens\":345,\"output_tokens_details\":{\"reasoning_tokens\":300},\"total_tokens\":1545}}}\n\n";

// output_tokens appears twice, as 1 in message_start and as 15 in message_delta. The figures are
// cumulative, so the later one takes the place of the first and the stream is worth 25 + 100 +
// 2000 + 15 = 2140.
const std::string kMessagesStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":25,"
    "\"cache_creation_input_tokens\":100,\"cache_read_input_tokens\":2000,\"output_tokens\":1}}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":15}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// A chat stream with include_usage: null usage in every chunk, the figures in the last.
const std::string kChatStream =
    "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
    "{\"content\":\"\\\"usage\\\": {\\\"prompt_tokens\\\": 9}\"}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"prompt_tokens\":120,"
    "\"completion_tokens\":30,\"total_tokens\":150,\"prompt_tokens_details\":{\"cached_tokens\":100}}}\n\n"
    "data: [DONE]\n\n";

// One reply and the tokens a reader of the given shape must have reported once all of it is read.
// The shape is held by pointer, so it has to outlive the table; the entries point at the formats'
// shared shapes.
struct Case {
    const char* name;
    const UsageShape* shape;
    std::string reply;
    std::int64_t tokens;
};

// Counts add up over the members of a shape, and for each member the highest figure seen stands.
// The repeating chat stream gives 10 + 3 = 13, not the sum of its three events, and output_tokens
// of 9 followed by 4 stays 9. Breakdowns such as cached_tokens are already part of a counted
// figure: the responses stream is 1200 + 345 = 1545, with its 1000 cached tokens not added again.
// In the messages format the cache members stand beside input_tokens and do count: 10 + 100 + 900
// + 10 = 1020.
const std::vector<Case>& cases() {
    // Position matters as much as the name. A usage object inside choices, tool input or an
    // iterations list is ignored, and so is one inside a quoted text: the compaction case counts
    // 23000 + 1000 and leaves out the 180000 further down. Keys are compared as written, so an
    // escaped underscore keeps a key from matching. A quoted, negative or fractional value adds
    // nothing, nor does a number that is too long or too large, while the other members still
    // count: those last cases give 2.
    static const std::vector<Case> all = {
        {"chat stream with include_usage", &kChatUsage, kChatStream, 150},
        {"chat JSON, compact", &kChatUsage,
         R"({"id":"c","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":20,"total_tokens":1020}})", 1020},
        {"chat JSON as json.dumps writes it", &kChatUsage,
         "{\"id\": \"c\", \"choices\": [], \"usage\": {\"prompt_tokens\": 1000, \"completion_tokens\": 20, "
         "\"total_tokens\": 1020}}",
         1020},
        {"chat JSON pretty-printed with CRLF and tabs", &kChatUsage,
         "{\r\n\t\"usage\" :\r\n\t{\r\n\t\t\"prompt_tokens\" : 1000 ,\r\n\t\t\"completion_tokens\"\t:\t20\r\n\t}\r\n}",
         1020},
        {"chat stream repeating its cumulative usage", &kChatUsage,
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":1}}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2}}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":3}}\n\n",
         13},
        {"chat stream with CRLF lines and a data line without its space", &kChatUsage,
         "data:{\"usage\":null}\r\n\r\n: keep-alive\r\n\r\ndata:{\"usage\":{\"prompt_tokens\":5,"
         "\"completion_tokens\":2}}\r\n\r\n",
         7},
        {"chat stream with lone CRs", &kChatUsage,
         "data: {\"usage\":null}\r\rdata: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\r\r", 7},
        // An event stream drops an event its blank line never closed.
        {"chat stream cut off inside its last event", &kChatUsage,
         "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: {\"usage\":{\"prompt_tokens\":9}}\n",
         7},
        {"chat event whose data spans two lines", &kChatUsage,
         "data: {\"usage\":\ndata: {\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n", 7},
        {"chat usage-like members outside usage", &kChatUsage,
         R"({"prompt_tokens":120,"choices":[{"message":{"usage":{"prompt_tokens":5}}}],"x":{"usage":{"prompt_tokens":6}}})",
         0},
        {"chat tool arguments holding usage as text", &kChatUsage,
         R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{\"usage\":{\"prompt_tokens\":64000}}"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
         7},
        {"chat total_tokens and details are not read", &kChatUsage,
         R"({"usage":{"total_tokens":9,"completion_tokens_details":{"reasoning_tokens":8},"prompt_tokens":2}})", 2},
        {"chat usage null", &kChatUsage, "{\"choices\":[],\"usage\":null}", 0},
        {"chat usage with a quoted, signed or fractional number", &kChatUsage,
         R"({"usage":{"prompt_tokens":"5","completion_tokens":-5,"x":1,"prompt_tokens":1.5}})", 0},
        {"chat key split by an escape", &kChatUsage, R"({"usage":{"prompt\u005ftokens":5,"completion_tokens":1}})", 1},
        {"chat reply cut off", &kChatUsage, "{\"usage\":{\"prompt_tokens\":", 0},
        {"no usage at all", &kChatUsage, "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n",
         0},
        {"empty reply", &kChatUsage, "", 0},
        {"responses stream: input and output of response.completed", &kResponsesUsage, kResponsesStream, 1545},
        {"responses JSON reply", &kResponsesUsage,
         R"({"id":"resp_2","output":[],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})", 15},
        {"responses stream written with spaces", &kResponsesUsage,
         "event: response.completed\ndata: {\"type\": \"response.completed\", \"response\": {\"usage\": "
         "{\"input_tokens\": 2000, \"output_tokens\": 20, \"total_tokens\": 2020}}}\n\n",
         2020},
        {"responses function call arguments holding usage", &kResponsesUsage,
         R"({"output":[{"type":"function_call","arguments":"{\"usage\":{\"input_tokens\":7}}"}],"usage":{"input_tokens":1,"output_tokens":1}})",
         2},
        // Cache reads and writes are prompt the server was sent, as a chat prompt_tokens counts them.
        {"messages stream: output counted once, at its final value", &kMessagesUsage, kMessagesStream,
         25 + 100 + 2000 + 15},
        {"messages JSON reply", &kMessagesUsage,
         R"({"id":"msg_2","content":[],"usage":{"input_tokens":7,"output_tokens":3}})", 10},
        {"messages stream whose delta repeats the input", &kMessagesUsage,
         "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":40,\"output_tokens\":1}}}\n\n"
         "data: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":40,\"output_tokens\":9}}\n\n",
         49},
        {"messages tool_use input holding usage members", &kMessagesUsage,
         R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"output_tokens":64000,"usage":{"input_tokens":5}}}],"usage":{"input_tokens":1000,"output_tokens":20}})",
         1020},
        {"messages compaction iterations beside the top-level usage", &kMessagesUsage,
         R"({"content":[{"type":"compaction","content":"Summary"},{"type":"text","text":"ok"}],"usage":{"input_tokens":23000,"output_tokens":1000,"iterations":[{"type":"compaction","input_tokens":180000,"output_tokens":3500},{"type":"message","input_tokens":23000,"output_tokens":1000}]}})",
         24000},
        {"messages nested cache_creation object and server tool use", &kMessagesUsage,
         R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":100},"cache_read_input_tokens":900,"output_tokens":10,"server_tool_use":{"web_search_requests":1}}})",
         1020},
        {"messages usage at the wrong place in the stream", &kMessagesUsage,
         "data: {\"type\":\"content_block_start\",\"content_block\":{\"usage\":{\"input_tokens\":5}}}\n\n", 0},
        {"names only ending in the member names", &kMessagesUsage,
         R"({"usage":{"max_output_tokens":50,"xinput_tokens":4,"input_tokens_details":{"cached_tokens":3}}})", 0},
        // What was counted stays counted, wherever the writes split.
        {"a member reported smaller later", &kMessagesUsage,
         R"({"usage":{"output_tokens":9}} {"usage":{"output_tokens":4}})", 9},
        {"more digits than any count has", &kMessagesUsage,
         R"({"usage":{"input_tokens":000000000000000000007,"output_tokens":2}})", 2},
        {"a count beyond any reply's", &kMessagesUsage,
         R"({"usage":{"input_tokens":1000000000000001,"output_tokens":2}})", 2},
        {"overflowing number adds nothing", &kMessagesUsage,
         R"({"usage":{"input_tokens":99999999999999999999999,"output_tokens":2}})", 2},
    };
    // The table is static, so the reference stays valid for the whole run. It is built on the
    // first call, made from a test body, when the stream constants copied into it are already
    // initialised.
    return all;
}

// A split can fall inside a key, a number, an escape or a CRLF pair, and the result must not
// change. The work grows with the square of the reply's length, so long replies do not belong in
// the table.
TEST(UsageReader, CountsTheUsageObjectsMembersWhereverTheWritesSplit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        UsageReader whole(*c.shape);
        EXPECT_EQ(whole.read(c.reply), c.tokens);
        // Every split into two writes, and one byte per write.
        for (std::size_t at = 0; at <= c.reply.size(); ++at) {
            // A reader carries state over from earlier writes, so each split needs a fresh one.
            // The first and last values of at also make one of the two writes empty.
            UsageReader split(*c.shape);
            const std::int64_t sum =
                split.read(std::string_view(c.reply).substr(0, at)) + split.read(std::string_view(c.reply).substr(at));
            // ASSERT ends the whole test at the first bad split, so one mistake does not print a
            // failure for each offset; the cases after it are then not run.
            ASSERT_EQ(sum, c.tokens) << "split at " << at;
        }
        UsageReader bytes(*c.shape);
        std::int64_t sum = 0;
        // The view points at the loop's own copy of the byte and is valid only during the call, so
        // whatever a later byte needs has to be kept by the reader itself.
        for (const char b : c.reply) sum += bytes.read(std::string_view(&b, 1));
        EXPECT_EQ(sum, c.tokens);
        EXPECT_EQ(bytes.total(), c.tokens);
    }
}

// The rate wants tokens as they come: message_start's input counts before the reply ends.
TEST(UsageReader, ReportsTokensAsTheyArrive) {
    // message_start alone is worth 25 + 100 + 2000 + 1 = 2126. The later output figure of 15 then
    // adds only the 14 above the 1 already reported, which brings the reply to 2140.
    UsageReader reader(kMessagesUsage);
    // Cutting right before an event line leaves the first part ending in a blank line, so its
    // event is closed and can be counted.
    const std::size_t delta = kMessagesStream.find("event: content_block_delta");
    EXPECT_EQ(reader.read(kMessagesStream.substr(0, delta)), 25 + 100 + 2000 + 1);
    EXPECT_EQ(reader.read(kMessagesStream.substr(delta)), 14);
}

// The content is 4 << 20 = 4194304 bytes long, so the usage object must be found however much body
// comes before it. The result is 40 + 2 = 42.
TEST(UsageReader, FindsUsageAfterALargeBody) {
    std::string body = R"({"choices":[{"message":{"content":")";
    body.append(4 << 20, 'a');
    body += R"("}}],"usage":{"prompt_tokens":40,"completion_tokens":2}})";
    UsageReader reader(kChatUsage);
    EXPECT_EQ(reader.read(body), 42);
}

}  // namespace
}  // namespace zemtra
