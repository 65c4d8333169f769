/*
 * Turns a chat request body into the equivalent Responses or Messages body, and extracts from a
 * body the text a prefix cache would compare. sessionBody hands a session's request to
 * formatChatBody, which returns chat bodies untouched and otherwise rewrites the tools and passes
 * the messages, in order, to one of two converters. Both converters append to a list shared across
 * the whole loop, since one message may give several items and several tool messages may end in
 * one. The result is serialised canonically, as promptOf does too, so that growing requests can be
 * compared byte for byte.
 */
#include "session_formats.hpp"

#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::bench {

namespace {

// A missing or non-string member reads as an empty string, so the converters can pass on find()
// results without checking them first.
std::string textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

json::Value part(const char* type, std::string text) {
    json::Object out;
    out.set("text", std::move(text));
    out.set("type", type);
    return out;
}

json::Value message(const char* type, const char* role, const char* partType, std::string text) {
    json::Object out;
    out.set("content", json::Array{part(partType, std::move(text))});
    out.set("role", role);
    if (type != nullptr) out.set("type", type);
    return out;
}

// Appends what one chat message becomes: a single item for system, user and tool roles, and for
// any other role reasoning, text and calls as separate items in that order. An assistant message
// with reasoning, text and two calls thus adds four items, while one with none of these adds
// nothing.
void responsesItems(const json::Value& chat, std::size_t index, json::Array& out) {
    const std::string role = textOf(chat.find("role"));
    const std::string content = textOf(chat.find("content"));
    if (role == "system" || role == "user") {
        out.push_back(message("message", role == "system" ? "developer" : "user", "input_text", content));
        return;
    }
    if (role == "tool") {
        json::Object item;
        item.set("call_id", textOf(chat.find("tool_call_id")));
        item.set("output", content);
        item.set("type", "function_call_output");
        out.push_back(std::move(item));
        return;
    }
    if (const json::Value* reasoning = chat.find("reasoning_content"); reasoning != nullptr) {
        // The position in the chat list makes the id unique within the body and stable in later
        // requests that repeat the message: index 7 gives rs_7 each time, and the encrypted
        // content is derived from that id.
        const std::string id = "rs_" + std::to_string(index);
        json::Object item;
        item.set("encrypted_content", test::signatureFor(id));
        item.set("id", id);
        item.set("summary", json::Array{part("summary_text", textOf(reasoning))});
        item.set("type", "reasoning");
        out.push_back(std::move(item));
    }
    if (!content.empty()) out.push_back(message("message", "assistant", "output_text", content));
    if (const json::Value* calls = chat.find("tool_calls"); calls != nullptr && calls->isArray()) {
        for (const json::Value& call : calls->asArray()) {
            json::Object item;
            item.set("arguments", textOf(call.find("function")->find("arguments")));
            item.set("call_id", textOf(call.find("id")));
            item.set("name", textOf(call.find("function")->find("name")));
            item.set("type", "function_call");
            out.push_back(std::move(item));
        }
    }
}

// Consecutive tool messages answer one assistant message: one user message of results.
void messagesMessage(const json::Value& chat, std::size_t index, bool signs, json::Array& out, json::Array& system) {
    const std::string role = textOf(chat.find("role"));
    const std::string content = textOf(chat.find("content"));
    if (role == "system") {
        system.push_back(part("text", content));
        return;
    }
    if (role == "user") {
        json::Object user;
        user.set("content", content);
        user.set("role", "user");
        out.push_back(std::move(user));
        return;
    }
    if (role == "tool") {
        json::Object result;
        result.set("content", content);
        result.set("tool_use_id", textOf(chat.find("tool_call_id")));
        result.set("type", "tool_result");
        // A plain user turn holds a string as content, so an array marks a message opened for tool
        // results. After a user turn or an assistant message, a result opens a new message; two
        // tool results in a row end up as two blocks of one.
        const bool joins = !out.empty() && textOf(out.back().find("role")) == "user" &&
                           out.back().find("content")->isArray();
        if (!joins) {
            json::Object user;
            user.set("content", json::Array{});
            user.set("role", "user");
            out.push_back(std::move(user));
        }
        out.back().asObject().find("content")->asArray().push_back(std::move(result));
        return;
    }
    json::Array blocks;
    if (const json::Value* reasoning = chat.find("reasoning_content"); reasoning != nullptr) {
        // Unsigned unless asked: the local servers whose prompt cache the replay is about do not
        // sign it.
        json::Object thinking;
        // At index 5 the text "Look" becomes "Look (5)", and the signature is computed from that
        // longer text, so two turns with equal reasoning do not share their signed text.
        const std::string text = signs ? textOf(reasoning) + " (" + std::to_string(index) + ")" : textOf(reasoning);
        thinking.set("signature", signs ? test::signatureFor(text) : std::string());
        thinking.set("thinking", text);
        thinking.set("type", "thinking");
        blocks.push_back(std::move(thinking));
    }
    if (!content.empty()) blocks.push_back(part("text", content));
    if (const json::Value* calls = chat.find("tool_calls"); calls != nullptr && calls->isArray()) {
        for (const json::Value& call : calls->asArray()) {
            json::Value input;
            // The chat format carries arguments as a string of JSON, while a tool_use block takes
            // the parsed value. A parse error gives a true result here, and the input then falls
            // back to an empty object.
            if (json::parse(textOf(call.find("function")->find("arguments")), input)) input = json::Object{};
            json::Object use;
            use.set("id", textOf(call.find("id")));
            use.set("input", std::move(input));
            use.set("name", textOf(call.find("function")->find("name")));
            use.set("type", "tool_use");
            blocks.push_back(std::move(use));
        }
    }
    // An assistant message with no reasoning, text or calls still gets one empty text block, so
    // its content is not an empty array.
    if (blocks.empty()) blocks.push_back(part("text", ""));
    json::Object assistant;
    assistant.set("content", std::move(blocks));
    assistant.set("role", "assistant");
    out.push_back(std::move(assistant));
}

}  // namespace

std::string sessionBody(const AgentSession& session, std::size_t request, ApiFormat format, bool signedReasoning) {
    return formatChatBody(session.body(request), format, signedReasoning);
}

std::string formatChatBody(const std::string& chatBody, ApiFormat format, bool signedReasoning) {
    if (format == ApiFormat::ChatCompletions) return chatBody;
    json::Value chat;
    (void)json::parse(chatBody, chat);
    const json::Array& messages = chat.find("messages")->asArray();
    json::Array tools;
    // Static so that the loop can hold a reference to its array: both arms of the condition name
    // existing values, and no temporary has to outlive the loop header.
    static const json::Value kNoTools = json::Array{};
    const json::Value* clientTools = chat.find("tools");
    for (const json::Value& tool : (clientTools != nullptr && clientTools->isArray() ? *clientTools : kNoTools).asArray()) {
        const json::Value* function = tool.find("function");
        json::Object out;
        out.set("description", *function->find("description"));
        out.set("name", *function->find("name"));
        out.set(format == ApiFormat::Responses ? "parameters" : "input_schema", *function->find("parameters"));
        if (format == ApiFormat::Responses) out.set("type", "function");
        tools.push_back(std::move(out));
    }
    json::Object body;
    body.set("model", "qwen");
    body.set("stream", false);
    body.set("tools", std::move(tools));
    json::Array list;
    if (format == ApiFormat::Responses) {
        for (std::size_t i = 0; i < messages.size(); ++i) responsesItems(messages[i], i, list);
        body.set("include", json::Array{json::Value("reasoning.encrypted_content")});
        body.set("input", std::move(list));
        body.set("store", false);
    } else {
        json::Array system;
        for (std::size_t i = 0; i < messages.size(); ++i) messagesMessage(messages[i], i, signedReasoning, list, system);
        body.set("max_tokens", json::Value::number(4096));
        body.set("messages", std::move(list));
        body.set("system", std::move(system));
    }
    return json::toCanonical(json::Value(std::move(body)));
}

std::string promptOf(const std::string& body, ApiFormat format) {
    json::Value root;
    (void)json::parse(body, root);
    // An absent member counts as an empty list, so a Messages body without system blocks yields []
    // followed by its messages.
    const auto canonical = [&](const char* name) {
        const json::Value* member = root.find(name);
        return member != nullptr ? json::toCanonical(*member) : std::string("[]");
    };
    if (format == ApiFormat::ChatCompletions) return canonical("messages");
    if (format == ApiFormat::Responses) return canonical("input");
    return canonical("system") + canonical("messages");
}

}  // namespace zemtra::bench
