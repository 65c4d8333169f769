// Which upstream replies are refusals of a request's signed reasoning, the ones the proxy answers
// by sending the turn once more: the hosted servers' replies as they come.

#include <string>

#include <gtest/gtest.h>

#include "zemtraproxy/compression/reasoning_refusal.hpp"

namespace zemtra {
namespace {

TEST(ReasoningRefusal, ToldFromOtherReplies) {
    struct Case {
        const char* what;
        ApiFormat format;
        int status;
        std::string body;
        bool refusal;
    };
    const Case cases[] = {
        {"changed thinking", ApiFormat::Messages, 400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0: Invalid `signature` in `thinking` block"},"request_id":"req_1"})",
         true},
        {"tool loop without its thinking", ApiFormat::Messages, 400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.3.content.0.type: Expected `thinking` or `redacted_thinking`, but found `tool_use`. When `thinking` is enabled, a final `assistant` message must start with a thinking block (preceding the lastmost set of `tool_use` and `tool_result` blocks). We recommend you include thinking blocks from previous turns."}})",
         true},
        {"another Messages refusal", ApiFormat::Messages, 400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: at least one message is required"}})",
         false},
        {"the same text as another error type", ApiFormat::Messages, 400,
         R"({"type":"error","error":{"type":"overloaded_error","message":"Invalid `signature` in `thinking` block"}})", false},
        {"changed encrypted content", ApiFormat::Responses, 400,
         R"({"error":{"message":"The encrypted content for item rs_0a1 could not be verified.","type":"invalid_request_error","param":null,"code":"invalid_encrypted_content"}})",
         true},
        {"an item without its reasoning", ApiFormat::Responses, 400,
         R"({"error":{"message":"Item 'fc_0a0' of type 'function_call' was provided without its required 'reasoning' item: 'rs_0a1'.","type":"invalid_request_error","param":"input","code":null}})",
         true},
        {"another Responses refusal", ApiFormat::Responses, 400,
         R"({"error":{"message":"No tool output found for function call call_1.","type":"invalid_request_error","param":"input","code":null}})",
         false},
        {"not a 400", ApiFormat::Responses, 500,
         R"({"error":{"message":"x","type":"server_error","param":null,"code":"invalid_encrypted_content"}})", false},
        {"chat completions", ApiFormat::ChatCompletions, 400,
         R"({"error":{"message":"x","type":"invalid_request_error","param":null,"code":"invalid_encrypted_content"}})", false},
        {"not JSON", ApiFormat::Messages, 400, "Invalid `signature` in `thinking` block", false},
        {"an error that is a text", ApiFormat::Responses, 400, R"({"error":"invalid_encrypted_content"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isReasoningRefusal(c.format, c.status, c.body), c.refusal);
    }
}

}  // namespace
}  // namespace zemtra
