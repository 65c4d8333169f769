/*
 * Builds the JSON bodies that ask a model for a summary, and reads the summary text out of its
 * reply, for the Responses and Messages formats. One kind of body is built from nothing and
 * carries the history as plain text; the other starts from a copy of the client's request, takes
 * out what would shape or cut the answer, makes room for thinking, and ends with a user turn that
 * asks. Both are written as canonical JSON. The functions share no state, so the caller sends the
 * body and hands the reply back.
 */
#include "zemtraproxy/compression/native_summary.hpp"

#include <algorithm>

#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/compression/summary_prompt.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

// A missing list, or one that is not an array, adds nothing. Matching texts are joined with no
// separator, so "ab" and "cd" give "abcd".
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
    // For " ab\n" the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters are
    // taken.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string nativeSummaryBody(ApiFormat format, std::string_view model, std::string_view text,
                              std::int64_t maxTokens) {
    // Prompt and history go into a single user message, the prompt first.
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

namespace {

// Takes both forms of the member, a bare string or an object with a type. A form it cannot read
// gives an empty kind and counts as forcing, so it is dropped rather than passed on.
bool forcesTool(const json::Value* choice) {
    if (choice == nullptr) return false;
    const std::string_view kind = choice->isString() ? std::string_view(choice->asString())
                                  : choice->find("type") != nullptr && choice->find("type")->isString()
                                      ? std::string_view(choice->find("type")->asString())
                                      : std::string_view();
    return kind != "auto" && kind != "none";
}

// Members that shape or cut the answer, or would run it in the background: a summary is plain
// text, written to the end, in the reply.
void leaveOutAnswerShape(ApiFormat format, json::Object& request) {
    request.erase("background");
    request.erase("stop_sequences");
    request.erase("stop");
    // Only the format inside this member goes; settings beside it stay, and the member itself is
    // removed once nothing is left in it.
    const char* shaping = format == ApiFormat::Responses ? "text" : "output_config";
    if (json::Value* shape = request.find(shaping); shape != nullptr && shape->isObject()) {
        shape->asObject().erase("format");
        if (shape->asObject().empty()) request.erase(shaping);
    }
    if (forcesTool(request.find("tool_choice"))) request.erase("tool_choice");
}

// A whole number of tokens; 0 for anything else.
std::int64_t tokensOf(const json::Value* value) {
    if (value == nullptr || !value->isNumber()) return 0;
    std::int64_t n = 0;
    for (const char c : value->asNumber().text) {
        // A sign, a point or an exponent gives 0, so "1e3" is not read as 1000. The bound is
        // tested before the multiplication: n is at most 2^40 there, and ten times that fits
        // easily in 64 bits.
        if (c < '0' || c > '9' || n > (std::int64_t{1} << 40)) return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A reasoning model answers once it has reasoned: it reasons little, and a thinking budget
// comes on top of the summary's room.
std::int64_t roomToAnswer(ApiFormat format, json::Object& request, std::int64_t maxTokens) {
    if (format == ApiFormat::Responses) {
        // Effort is lowered only where the client already sent a reasoning object; none is added
        // for a model that may not take it.
        if (json::Value* reasoning = request.find("reasoning"); reasoning != nullptr && reasoning->isObject())
            reasoning->asObject().set("effort", "low");
        return maxTokens;
    }
    const json::Value* thinking = request.find("thinking");
    const std::string_view kind = thinking != nullptr && thinking->find("type") != nullptr &&
                                          thinking->find("type")->isString()
                                      ? std::string_view(thinking->find("type")->asString())
                                      : std::string_view();
    json::Value* config = request.find("output_config");
    if (kind == "adaptive" || (config != nullptr && config->isObject() && config->find("effort") != nullptr)) {
        if (config == nullptr || !config->isObject()) config = &request.set("output_config", json::Object{});
        config->asObject().set("effort", "low");
    }
    if (kind != "enabled") return maxTokens;
    // Never past the client's own max_tokens, which the model takes and which is above the budget.
    const std::int64_t room = maxTokens + tokensOf(thinking->find("budget_tokens"));
    const std::int64_t clients = tokensOf(request.find("max_tokens"));
    return clients > 0 ? std::min(room, clients) : room;
}

}  // namespace

std::string nativeConversationSummaryBody(ApiFormat format, const json::Value& clientBody, json::Array conversation,
                                          std::int64_t maxTokens) {
    json::Object ask;
    ask.set("content", std::string(kSummaryPrompt) +
                           "The history to summarise is this conversation so far, everything after the leading "
                           "system messages, an earlier summary included.");
    ask.set("role", "user");
    if (format == ApiFormat::Responses) ask.set("type", "message");
    conversation.push_back(json::Value(std::move(ask)));

    // A copy, so the client's body stays untouched and members not named below go on as sent. The
    // body must be an object.
    json::Object request = clientBody.asObject();
    request.set("stream", false);
    request.erase("stream_options");
    leaveOutAnswerShape(format, request);
    // Must come before max_tokens is set below, as it reads the client's own value from the
    // request.
    const std::int64_t room = roomToAnswer(format, request, maxTokens);
    if (format == ApiFormat::Responses) {
        request.set("input", std::move(conversation));
        request.set("max_output_tokens", json::Value::number(room));
        request.set("store", false);
        // Set only beside tools, and it replaces any choice the client made. Messages takes the
        // same choice as an object with a type.
        if (request.find("tools") != nullptr) request.set("tool_choice", "none");
    } else {
        request.set("messages", std::move(conversation));
        request.set("max_tokens", json::Value::number(room));
        json::Object none;
        none.set("type", "none");
        if (request.find("tools") != nullptr) request.set("tool_choice", std::move(none));
    }
    return json::toCanonical(json::Value(std::move(request)));
}

std::string nativeReplyText(std::string_view body) {
    json::Value reply;
    // The parse result is true on failure, so a body that is not JSON, or not an object, gives an
    // empty text.
    if (json::parse(body, reply) || !reply.isObject()) return {};
    std::string text;
    if (const json::Value* output = reply.find("output"); output != nullptr && output->isArray()) {
        // Output items without a content list, such as tool calls, add nothing.
        for (const json::Value& item : output->asArray()) appendTexts(item.find("content"), "output_text", text);
    } else {
        appendTexts(reply.find("content"), "text", text);
    }
    return trimmed(std::move(text));
}

}  // namespace zemtra
