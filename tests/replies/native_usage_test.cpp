/*
 * Checks that token counts are read correctly from raw reply bytes, in the responses and the
 * messages format, streamed or as one JSON body. The scanner returns what each piece of text adds
 * to its running total, so the same reply is tried whole, cut at every position and byte by byte.
 * The writer test then feeds a stream through to a client in three pieces, checking that the bytes
 * arrive unchanged and that the callback hears only of pieces that add tokens.
 */
#include "zemtraproxy/replies/native_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemtra {
namespace {

// Streams and bodies as the two formats' servers send them.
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

// Input is spread over three members here, 25 + 100 + 2000, and output appears twice, as 1 and
// then 15. The later number replaces the earlier one, so the total is 2140 and not 2141.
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

struct Case {
    const char* name;
    std::string reply;
    // The whole reply's count. For the responses stream it is 1200 + 345 = 1545: cached_tokens and
    // reasoning_tokens are not added on top, and the input_tokens quoted in the delta text has a
    // backslash before its closing quote, so it is not taken for a member.
    std::int64_t tokens;
};

const std::vector<Case>& cases() {
    // Built on the first call, when the two stream strings above are already initialised and can
    // be copied in.
    static const std::vector<Case> all = {
        {"responses stream: input and output of response.completed", kResponsesStream, 1545},
        {"responses JSON reply",
         R"({"id":"resp_2","output":[],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})", 15},
        // Cache reads and writes are prompt the server was sent, as a chat prompt_tokens counts them.
        {"messages stream: output counted once, at its final value", kMessagesStream, 25 + 100 + 2000 + 15},
        {"messages JSON reply",
         R"({"id":"msg_2","content":[],"usage":{"input_tokens":7,"output_tokens":3}})", 10},
        {"messages stream whose delta repeats the input",
         "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":40,\"output_tokens\":1}}}\n\n"
         "data: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":40,\"output_tokens\":9}}\n\n",
         49},
        {"no usage numbers", "data: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n", 0},
        {"spaces after the colons are not read", R"({"usage": {"input_tokens": 10, "output_tokens": 5}})", 0},
        {"names only ending in the member names",
         R"({"usage":{"max_output_tokens":50,"xinput_tokens":4,"input_tokens_details":{"cached_tokens":3}}})", 0},
        // What was counted stays counted, wherever the writes split.
        {"a member reported smaller later", R"({"usage":{"output_tokens":9}} {"usage":{"output_tokens":4}})", 9},
        {"more digits than any count has", R"({"usage":{"input_tokens":000000000000000000007,"output_tokens":2}})", 2},
        {"a count beyond any reply's", R"({"usage":{"input_tokens":1000000000000001,"output_tokens":2}})", 2},
        {"overflowing number adds nothing", R"({"usage":{"input_tokens":99999999999999999999999,"output_tokens":2}})",
         2},
    };
    return all;
}

TEST(NativeUsageScanner, CountsEachMemberAtItsLargestValueWhereverTheWritesSplit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        NativeUsageScanner whole;
        EXPECT_EQ(whole.scan(c.reply), c.tokens);
        // Every split into two writes, and one byte per write.
        for (std::size_t at = 0; at <= c.reply.size(); ++at) {
            NativeUsageScanner split;
            const std::int64_t sum = split.scan(std::string_view(c.reply).substr(0, at)) +
                                     split.scan(std::string_view(c.reply).substr(at));
            // Ends the whole test at the first bad position, instead of reporting one failure for
            // each split of a long reply.
            ASSERT_EQ(sum, c.tokens) << "split at " << at;
        }
        NativeUsageScanner bytes;
        std::int64_t sum = 0;
        // The view covers the loop's own b, which is gone after the call, so the scanner must keep
        // a half-read name or number itself.
        for (const char b : c.reply) sum += bytes.scan(std::string_view(&b, 1));
        EXPECT_EQ(sum, c.tokens);
        EXPECT_EQ(bytes.total(), c.tokens);
    }
}

// The rate wants tokens as they come: message_start's input counts before the reply ends.
TEST(NativeUsageScanner, ReportsTokensAsTheyArrive) {
    NativeUsageScanner scanner;
    const std::size_t delta = kMessagesStream.find("event: content_block_delta");
    EXPECT_EQ(scanner.scan(kMessagesStream.substr(0, delta)), 25 + 100 + 2000 + 1);
    // Output was already counted as 1, so its rise to 15 adds 15 - 1 = 14.
    EXPECT_EQ(scanner.scan(kMessagesStream.substr(delta)), 14);
}

class Collect final : public ReplyWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int) override {}
    Error write(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }
    Error flush() override { return {}; }
    void writeTrailers(const Headers&) override {}
    Headers headers;
    std::string body;
};

TEST(NativeUsageWriter, PassesBytesOnAndRecordsOnlyWritesThatAddTokens) {
    Collect client;
    std::vector<std::int64_t> recorded;
    // Holds recorded by reference, so the vector must outlive the writer.
    NativeUsageWriter writer(client, [&](std::int64_t tokens) { recorded.push_back(tokens); });
    const std::size_t delta = kMessagesStream.find("event: content_block_delta");
    const std::size_t stop = kMessagesStream.find("event: message_stop");
    for (auto piece : {kMessagesStream.substr(0, delta), kMessagesStream.substr(delta, stop - delta),
                       kMessagesStream.substr(stop)})
        EXPECT_FALSE(writer.write(piece));
    EXPECT_EQ(client.body, kMessagesStream);
    // The third piece, message_stop, has no usage and leaves no entry; a reported zero would show
    // up as a third element.
    EXPECT_EQ(recorded, (std::vector<std::int64_t>{2126, 14}));
}

}  // namespace
}  // namespace zemtra
