/*
 * Asks an upstream model for a summary of a conversation and returns either non-empty text or an
 * error. The history goes in one of two ways: rendered to plain text inside a single user message,
 * or as the conversation's own messages with the request appended. Whichever body is built, the
 * free functions send it through one unguarded routine that posts it, checks the reply and
 * extracts the text, while thin wrappers around it turn exceptions into error results. The two
 * summarizer classes at the end forward to these functions, one of them trying a callback first.
 * All requests share one HTTP client.
 */
#include "zemtraproxy/compression/summarizer.hpp"

#include <chrono>
#include <new>
#include <vector>

#include "zemtraproxy/compression/native_summary.hpp"
#include "zemtraproxy/compression/summary_prompt.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/upstream/chat_reply.hpp"
#include "zemtraproxy/upstream/curl/blocking_client.hpp"

namespace zemtra {

namespace {

// Replaces a content array as a whole, whatever its parts are, so encoded image data does not
// swell the summary text.
constexpr std::string_view kMultimodalPlaceholder =
    "[multimodal content: vision/image parts omitted from summary; originals are preserved in flight]";

// ---------------------------------------------------------------------------------------------
// Rendering

void renderOne(const json::Value& message, std::string& out) {
    // A message that is not an object takes the same path with no members and renders as just a
    // colon and line breaks, so nothing below needs a second check.
    static const json::Object kNoMembers;
    const json::Object& members = message.isObject() ? message.asObject() : kNoMembers;

    // A message with role "tool", name "grep" and content "ok" renders as "tool/grep:", then "ok"
    // on its own line, then a blank line. A role or name that is missing or not a string is left
    // out.
    const json::Value* role = members.find("role");
    if (role != nullptr && role->isString()) out += role->asString();
    const json::Value* name = members.find("name");
    if (name != nullptr && name->isString() && !name->asString().empty()) {
        out += '/';
        out += name->asString();
    }
    out += ":\n";

    // Null or missing content adds nothing, so an assistant message that only calls tools still
    // shows its role and, below, the calls.
    const json::Value* content = members.find("content");
    if (content != nullptr && content->isString())
        out += content->asString();
    else if (content != nullptr && content->isArray())
        out += kMultimodalPlaceholder;

    const json::Value* toolCalls = members.find("tool_calls");
    if (toolCalls != nullptr && toolCalls->isArray() && !toolCalls->asArray().empty()) {
        out += "\ntool_calls: ";
        json::writeCanonical(*toolCalls, out);
    }
    out += "\n\n";
}

// ---------------------------------------------------------------------------------------------
// A reply quoted in an error

std::string excerpt(std::string_view body) {
    // The limit counts bytes, not characters: a body of 200 bytes is quoted whole, one of 201
    // becomes its first 200 bytes plus the three bytes of the ellipsis.
    constexpr std::size_t kLimit = 200;
    if (body.size() <= kLimit) return std::string(body);
    std::string cut(body.substr(0, kLimit));
    cut += "\xE2\x80\xA6";  // U+2026
    return cut;
}

// ---------------------------------------------------------------------------------------------
// The request

BlockingClient& summaryClient() {
    // Never destroyed: a request thread may still be using it while the process exits.
    static auto* client = new BlockingClient({.timeout = std::chrono::seconds(120), .followRedirects = false});
    // The static local is set up on the first call, once even when threads race for it, so every
    // summary request shares this client and its 120-second timeout.
    return *client;
}

// The error travels with an empty text; a successful result is the reverse, text with an empty
// error.
SummaryResult failed(std::string message) { return SummaryResult{{}, Error(std::move(message))}; }

// `native`: the request and its reply are in the Responses or Messages format, with these headers.
SummaryResult summarizeUnguarded(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                 std::string_view authorization, std::stop_token stop,
                                 const SummaryHeaders* native = nullptr) {
    // May throw, for instance when memory runs out while the request is put together; the two
    // wrappers that call it catch that.
    HttpRequest request;
    request.method = "POST";
    request.url = upstream.origin();
    // The path is joined as it is, with no separator added.
    request.url += path;
    request.body = std::move(body);
    request.headers.emplace_back("Content-Type", "application/json");
    // Native requests arrive with an empty authorization, so no such header is added here and
    // whatever they need must be among the headers passed in.
    if (!authorization.empty()) request.headers.emplace_back("Authorization", std::string(authorization));
    if (native != nullptr) request.headers.insert(request.headers.end(), native->begin(), native->end());

    HttpReply reply;
    if (Error error = summaryClient().send(request, reply, std::move(stop))) return SummaryResult{{}, std::move(error)};
    // Comes before the status check, so a body that failed to arrive properly is neither quoted
    // nor parsed.
    if (!reply.bodyError.empty()) return failed(std::move(reply.bodyError));

    // Only 200 counts as success; a 201 or 204 is reported as an error too.
    if (reply.status != 200) return failed("upstream " + reply.statusText + ": " + excerpt(reply.body));

    // The native reader hands back only a string, so empty text is the one sign that nothing
    // usable came; the excerpt in the message shows what did. The chat reader below can also
    // return an error of its own. Either way empty text is a failure, so callers never get a
    // successful result without a summary.
    if (native != nullptr) {
        std::string text = nativeReplyText(reply.body);
        if (!text.empty()) return SummaryResult{std::move(text), {}};
        return failed("empty summary (response: " + excerpt(reply.body) + ")");
    }
    ChatReply answer;
    if (Error error = readChatReply(reply.body, answer)) return SummaryResult{{}, std::move(error)};
    if (!answer.text.empty()) return SummaryResult{std::move(answer.text), {}};
    return failed("empty summary (response: " + excerpt(reply.body) + ")");
}

}  // namespace

// Keeps the order of the messages; an empty span gives an empty string.
std::string renderForSummary(std::span<const json::Value> messages) {
    std::string out;
    for (const json::Value& message : messages) renderOne(message, out);
    return out;
}

namespace {

// A summary request: the model asked for text in at most maxTokens, thinking off.
json::Object summaryRequest(std::string_view model, json::Array messages, std::int64_t maxTokens) {
    // The thinking switch is nested under chat_template_kwargs, the field through which servers
    // such as vLLM pass arguments to the model's chat template.
    json::Object kwargs;
    kwargs.set("enable_thinking", false);
    json::Object request;
    request.set("model", std::string(model));
    request.set("messages", std::move(messages));
    request.set("max_tokens", json::Value::number(maxTokens));
    // Temperature 0 favours the likeliest wording, so the same history tends to give a similar
    // summary.
    request.set("temperature", json::Value::number(0));
    request.set("chat_template_kwargs", std::move(kwargs));
    return request;
}

}  // namespace

// The history follows the prompt inside one user message, so the model reads it as quoted text and
// not as turns of its own.
std::string summaryRequestBody(std::string_view model, std::string_view text, std::int64_t maxTokens) {
    std::string content(kSummaryPrompt);
    content += text;
    json::Object message;
    message.set("role", "user");
    message.set("content", std::move(content));
    return json::toCanonical(
        json::Value(summaryRequest(model, json::Array{json::Value(std::move(message))}, maxTokens)));
}

// Reports failures derived from std::exception in the result. bad_alloc derives from it too and
// must be caught first to keep its own message.
SummaryResult summarizeBodyViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                       std::string_view authorization, std::stop_token stop) {
    try {
        return summarizeUnguarded(upstream, path, std::move(body), authorization, std::move(stop));
    } catch (const std::bad_alloc&) {
        return failed("out of memory while asking the upstream for a summary");
    } catch (const std::exception& e) {
        return failed(std::string("summary request failed: ") + e.what());
    }
}

SummaryResult summarizeNativeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                         const SummaryHeaders& headers, std::stop_token stop) {
    try {
        return summarizeUnguarded(upstream, path, std::move(body), {}, std::move(stop), &headers);
    } catch (const std::bad_alloc&) {
        return failed("out of memory while asking the upstream for a summary");
    } catch (const std::exception& e) {
        return failed(std::string("summary request failed: ") + e.what());
    }
}

// Building the body copies the whole text before the guarded call begins, so running out of memory
// there needs a catch of its own.
SummaryResult summarizeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                   std::string_view text, std::int64_t maxTokens, std::string_view authorization,
                                   std::stop_token stop) {
    std::string body;
    try {
        body = summaryRequestBody(model, text, maxTokens);
    } catch (const std::bad_alloc&) {
        return failed("out of memory while asking the upstream for a summary");
    }
    return summarizeBodyViaUpstream(upstream, path, std::move(body), authorization, std::move(stop));
}

// The conversation stays in front, message for message, and the request for a summary comes last:
// a server that has cached the prompt for these messages can reuse it and process little more than
// the final one. The messages are copied, so the caller's list is left as it was.
std::string conversationSummaryBody(std::string_view model, std::span<const json::Value> conversation,
                                    const json::Value* tools, std::int64_t maxTokens) {
    json::Array messages(conversation.begin(), conversation.end());
    json::Object ask;
    ask.set("role", "user");
    // Here no text follows the prompt, unlike in summaryRequestBody, so the added sentence tells
    // the model which part of the conversation is meant.
    ask.set("content", std::string(kSummaryPrompt) +
                           "The history to summarise is this conversation so far, everything after the leading "
                           "system messages, an earlier summary included.");
    messages.push_back(json::Value(std::move(ask)));
    json::Object request = summaryRequest(model, std::move(messages), maxTokens);
    // The tools are part of the cached prompt; the model is asked for text, not a call.
    if (tools != nullptr && tools->isArray() && !tools->asArray().empty()) {
        request.set("tools", *tools);
        // Set only along with tools, since chat servers may reject a tool_choice in a request that
        // offers none.
        request.set("tool_choice", "none");
    }
    return json::toCanonical(json::Value(std::move(request)));
}

SummaryResult UpstreamSummarizer::summarize(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                            std::string_view text, std::int64_t maxTokens,
                                            std::string_view authorization, std::stop_token stop) {
    return summarizeViaUpstream(upstream, path, model, text, maxTokens, authorization, std::move(stop));
}

SummaryResult UpstreamSummarizer::summarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                                std::string_view authorization, std::stop_token stop) {
    return summarizeBodyViaUpstream(upstream, path, std::move(body), authorization, std::move(stop));
}

SummaryResult UpstreamSummarizer::summarizeNative(const UpstreamUrl& upstream, std::string_view path,
                                                  std::string body, const SummaryHeaders& headers,
                                                  std::stop_token stop) {
    return summarizeNativeViaUpstream(upstream, path, std::move(body), headers, std::move(stop));
}

SummaryResult CallbackSummarizer::summarize(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                            std::string_view text, std::int64_t maxTokens,
                                            std::string_view authorization, std::stop_token stop) {
    // The parameter hides the callback member of the same name, hence this->. The callback is not
    // told maxTokens, and an exception it throws passes to the caller, since only the upstream
    // functions catch.
    if (this->text) return this->text(upstream, path, model, text, authorization, std::move(stop));
    return summarizeViaUpstream(upstream, path, model, text, maxTokens, authorization, std::move(stop));
}

SummaryResult CallbackSummarizer::summarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                                std::string_view authorization, std::stop_token stop) {
    // The body is moved only in the branch taken, so without a callback it reaches the upstream
    // call intact.
    if (this->body) return this->body(upstream, path, std::move(body), authorization, std::move(stop));
    return summarizeBodyViaUpstream(upstream, path, std::move(body), authorization, std::move(stop));
}

SummaryResult CallbackSummarizer::summarizeNative(const UpstreamUrl& upstream, std::string_view path,
                                                  std::string body, const SummaryHeaders& headers,
                                                  std::stop_token stop) {
    if (native) return native(upstream, path, std::move(body), headers, std::move(stop));
    return summarizeNativeViaUpstream(upstream, path, std::move(body), headers, std::move(stop));
}

}  // namespace zemtra
