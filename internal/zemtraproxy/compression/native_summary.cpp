#include "zemtraproxy/compression/native_summary.hpp"

#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/compression/summary_prompt.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

void appendTexts(const json::Value* parts, std::string_view type, std::string& out) {
    if (parts == nullptr || !parts->isArray()) return;
    for (const json::Value& part : parts->asArray()) {
        const json::Value* kind = part.find("type");
        const json::Value* text = part.find("text");
        if (kind == nullptr || !kind->isString() || kind->asString() != type) continue;
        if (text != nullptr && text->isString()) out += text->asString();
    }
}

std::string trimmed(std::string text) {
    constexpr std::string_view kSpace = " \t\n\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string nativeSummaryBody(ApiFormat format, std::string_view model, std::string_view text,
                              std::int64_t maxTokens) {
    std::string content(kSummaryPrompt);
    content += text;
    json::Object message;
    message.set("content", std::move(content));
    message.set("role", "user");
    json::Object request;
    request.set("model", std::string(model));
    request.set("stream", false);
    if (format == ApiFormat::Responses) {
        request.set("input", json::Array{json::Value(std::move(message))});
        request.set("max_output_tokens", json::Value::number(maxTokens));
        request.set("store", false);
    } else {
        request.set("messages", json::Array{json::Value(std::move(message))});
        request.set("max_tokens", json::Value::number(maxTokens));
    }
    return json::toCanonical(json::Value(std::move(request)));
}

std::string nativeConversationSummaryBody(ApiFormat format, const json::Value& clientBody, json::Array conversation,
                                          std::int64_t maxTokens) {
    json::Object ask;
    ask.set("content", std::string(kSummaryPrompt) +
                           "The history to summarise is this conversation so far, everything after the leading "
                           "system messages, an earlier summary included.");
    ask.set("role", "user");
    if (format == ApiFormat::Responses) ask.set("type", "message");
    conversation.push_back(json::Value(std::move(ask)));

    json::Object request = clientBody.asObject();
    request.set("stream", false);
    request.erase("stream_options");
    if (format == ApiFormat::Responses) {
        request.set("input", std::move(conversation));
        request.set("max_output_tokens", json::Value::number(maxTokens));
        request.set("store", false);
        if (request.find("tools") != nullptr) request.set("tool_choice", "none");
    } else {
        request.set("messages", std::move(conversation));
        request.set("max_tokens", json::Value::number(maxTokens));
        json::Object none;
        none.set("type", "none");
        if (request.find("tools") != nullptr) request.set("tool_choice", std::move(none));
    }
    return json::toCanonical(json::Value(std::move(request)));
}

std::string nativeReplyText(std::string_view body) {
    json::Value reply;
    if (json::parse(body, reply) || !reply.isObject()) return {};
    std::string text;
    if (const json::Value* output = reply.find("output"); output != nullptr && output->isArray()) {
        for (const json::Value& item : output->asArray()) appendTexts(item.find("content"), "output_text", text);
    } else {
        appendTexts(reply.find("content"), "text", text);
    }
    return trimmed(std::move(text));
}

}  // namespace zemtra
