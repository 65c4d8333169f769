#pragma once

#include <optional>
#include <string>

#include "support/mock_upstream.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::test {

// What a strict hosted server says about a message list whose tool rounds are broken, or
// nothing when they are whole: each "tool" message must follow, with only tool messages
// between, an assistant message whose tool_calls hold its tool_call_id; and each assistant
// message with tool_calls must be followed by a result for every one of its ids.
std::optional<std::string> toolRoundFault(const json::Array& messages);

// A 200 chat completion whose message holds `content`.
Reply chatCompletion(const std::string& content);

// A mock upstream handler that answers summary requests with `summary` and chat requests
// with 200, or with 400 and the fault when toolRoundFault finds one.
MockUpstream::Handler strictChatHandler(std::string summary);

// True for the summary requests the proxy sends on its own (their canonical body starts
// with the member chat_template_kwargs).
bool isSummaryRequest(const ReceivedRequest& request);

}  // namespace zemtra::test
