// The first choice's text of a chat-completion reply, and the replies that fail to decode.

#include <string>

#include <gtest/gtest.h>

#include "zemtraproxy/upstream/chat_reply.hpp"

namespace zemtra {
namespace {

// One body and what readChatReply must make of it. In rows with an error, choices and text are not
// compared, so their values there carry no meaning.
struct ReplyCase {
    // Becomes the test's name unchanged, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    std::string body;
    std::size_t choices;
    std::string text;
    std::string error;  // empty: decodes
};

class ChatReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ChatReplyTest, ReadsTheFirstChoiceOrTellsWhy) {
    const ReplyCase& c = GetParam();
    ChatReply reply;
    const Error error = readChatReply(c.body, reply);
    // A success must have an empty message, so this comparison also proves that the rows without
    // an error decode.
    EXPECT_EQ(error.message(), c.error);
    if (c.error.empty()) {
        EXPECT_EQ(reply.choices, c.choices);
        EXPECT_EQ(reply.text, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChatReplyTest,
    ::testing::Values(
        ReplyCase{"content_trimmed", R"({"choices":[{"message":{"content":" \n pong\u3000"}}]})", 1, "pong", ""},
        ReplyCase{"reasoning_when_content_blank",
                  R"({"choices":[{"message":{"content":"  ","reasoning_content":" thought "}}]})", 1, "thought", ""},
        ReplyCase{"first_of_several", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", 2,
                  "a", ""},
        ReplyCase{"null_first_choice_is_empty", R"({"choices":[null,{"message":{"content":"b"}}]})", 2, "", ""},
        ReplyCase{"null_message", R"({"choices":[{"message":null}]})", 1, "", ""},
        ReplyCase{"no_choices", R"({"id":"x"})", 0, "", ""},
        ReplyCase{"null_choices", R"({"choices":null})", 0, "", ""},
        ReplyCase{"null_body", "null", 0, "", ""},
        ReplyCase{"lone_surrogate_mended", R"({"choices":[{"message":{"content":"x\ud83d"}}]})", 1,
                  "x\xEF\xBF\xBD", ""},
        ReplyCase{"body_not_a_record", "[1]", 0, "", "json: cannot decode array into a record"},
        ReplyCase{"choices_not_a_list", R"({"choices":{}})", 0, "",
                  R"(json: cannot decode object into "choices" (want array of objects))"},
        ReplyCase{"later_choice_malformed", R"({"choices":[{"message":{"content":"a"}},7]})", 0, "",
                  R"(json: cannot decode number 7 into "choices" (want array of objects))"},
        ReplyCase{"message_not_a_record", R"({"choices":[{"message":"hi"}]})", 0, "",
                  R"(json: cannot decode string into "message" (want object))"},
        ReplyCase{"content_not_text", R"({"choices":[{"message":{"content":[1]}}]})", 0, "",
                  R"(json: cannot decode array into "content" (want string))"},
        ReplyCase{"not_json", "{", 0, "", "json: unexpected end of input"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zemtra
