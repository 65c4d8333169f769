/*
 * Plays a chat completions server that refuses histories with broken tool rounds. A summary
 * request gets the prepared summary without further checks; another body is parsed, its messages
 * are walked once in order, and the outcome becomes a 400 error object or a fixed "ok" completion.
 * Nothing is kept between requests, so the verdict rests on the request alone.
 */
#include "support/strict_chat_upstream.hpp"

#include <set>

namespace zemtra::test {

namespace {

bool hasRole(const json::Value& message, std::string_view role) {
    const json::Value* value = message.find("role");
    return value != nullptr && value->isString() && value->asString() == role;
}

std::string textMember(const json::Value& value, std::string_view name) {
    const json::Value* member = value.find(name);
    return member != nullptr && member->isString() ? member->asString() : std::string();
}

// The ids of an assistant message's tool_calls; empty when it has none.
std::set<std::string> callIds(const json::Value& message) {
    std::set<std::string> ids;
    const json::Value* calls = message.find("tool_calls");
    if (!hasRole(message, "assistant") || calls == nullptr || !calls->isArray()) return ids;
    // A call without a string id is entered as "", so it still opens a round, and a result without
    // an id would answer it.
    for (const json::Value& call : calls->asArray()) ids.insert(textMember(call, "id"));
    return ids;
}

}  // namespace

std::optional<std::string> toolRoundFault(const json::Array& messages) {
    // Two sets are needed: open shrinks as results arrive, while callers stays whole, so a second
    // result for an id already answered still belongs to its round.
    std::set<std::string> open;     // ids of the current round not yet answered
    std::set<std::string> callers;  // ids of the current round's assistant message
    bool inRound = false;
    for (const json::Value& message : messages) {
        if (hasRole(message, "tool")) {
            const std::string id = textMember(message, "tool_call_id");
            if (!inRound || callers.count(id) == 0)
                return "Messages with role 'tool' must be a response to a preceding message with 'tool_calls'";
            open.erase(id);
            continue;
        }
        // A message of another role closes the round. With calls a and b, a result for a and then
        // a user message, open still holds b, and the fault names b. When several are left, the
        // set's order makes it the smallest id.
        if (inRound && !open.empty())
            return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                   "'tool_call_id'. The following tool_call_ids did not have response messages: " + *open.begin();
        callers = callIds(message);
        open = callers;
        inRound = !callers.empty();
    }
    // The list may also end inside a round, where no later message would trigger the check in the
    // loop.
    if (inRound && !open.empty())
        return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
               "'tool_call_id'. The following tool_call_ids did not have response messages: " + *open.begin();
    return std::nullopt;
}

bool isSummaryRequest(const ReceivedRequest& request) {
    return request.body.starts_with(R"({"chat_template_kwargs":)");
}

Reply chatCompletion(const std::string& content) {
    json::Object message;
    message.set("content", content);
    json::Object choice;
    choice.set("message", json::Value(std::move(message)));
    json::Object reply;
    reply.set("choices", json::Array{json::Value(std::move(choice))});
    return Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
}

MockUpstream::Handler strictChatHandler(std::string summary) {
    return [summary = std::move(summary)](const ReceivedRequest& request) {
        if (isSummaryRequest(request)) return chatCompletion(summary);
        json::Value body;
        // json::parse returns something truthy on failure, so the finds after it run only on a
        // parsed body.
        if (json::parse(request.body, body) || !body.find("messages") || !body.find("messages")->isArray())
            return Reply::json(400, R"({"error":{"message":"bad request body","type":"invalid_request_error"}})");
        if (const auto fault = toolRoundFault(body.find("messages")->asArray())) {
            json::Object error;
            error.set("message", *fault);
            error.set("type", "invalid_request_error");
            json::Object reply;
            reply.set("error", json::Value(std::move(error)));
            return Reply::json(400, json::toCanonical(json::Value(std::move(reply))));
        }
        return Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    };
}

}  // namespace zemtra::test
