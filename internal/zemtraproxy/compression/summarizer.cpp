#include "zemtraproxy/compression/summarizer.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <curl/curl.h>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

// The em dashes are spelled as bytes so the text does not depend on the compiler's source charset.
const std::string_view kSummaryPrompt =
    "You are compressing an AI coding agent's conversation history to free context space. Your output will "
    "REPLACE that history \xE2\x80\x94 the agent will see ONLY your summary, so it must contain everything "
    "needed to continue the task without losing actionable information.\n"
    "\n"
    "Reply with EXACTLY these sections, in this order:\n"
    "\n"
    "## Task\n"
    "<one sentence: what the user asked for>\n"
    "\n"
    "## Constraints\n"
    "<user rules, preferences and constraints that must keep being followed, verbatim where possible; write None "
    "if none>\n"
    "\n"
    "## User Turns\n"
    "<every user message in order, each compressed to its full instruction \xE2\x80\x94 user messages are small "
    "and must never be dropped>\n"
    "\n"
    "## Files\n"
    "<every file path read or modified \xE2\x80\x94 what was observed/changed and why>\n"
    "\n"
    "## Decisions\n"
    "<choices made and their reasons>\n"
    "\n"
    "## Execution Anchors\n"
    "<exact commands, test results, error messages, commit hashes, IDs, numbers the agent may need later "
    "\xE2\x80\x94 quote verbatim>\n"
    "\n"
    "## State\n"
    "<what is done, what is NOT done, and the immediate next step>\n"
    "\n"
    "Rules:\n"
    "- Preserve exact file paths, line numbers, error strings, commands and identifier names.\n"
    "- Completeness beats brevity: when in doubt, keep the detail. Drop only repetition and information "
    "explicitly superseded.\n"
    "- If an existing summary is provided, merge it: carry forward everything still relevant, add new facts, "
    "drop only what is now superseded.\n"
    "- Do not add information not present in the history. No text outside the sections.\n"
    "\n";

namespace {

constexpr std::string_view kMultimodalPlaceholder =
    "[multimodal content: vision/image parts omitted from summary; originals are preserved in flight]";

// ---------------------------------------------------------------------------------------------
// Rendering

void renderOne(const json::Value& message, std::string& out) {
    static const json::Object kNoMembers;
    const json::Object& members = message.isObject() ? message.asObject() : kNoMembers;

    const json::Value* role = members.find("role");
    if (role != nullptr && role->isString()) out += role->asString();
    const json::Value* name = members.find("name");
    if (name != nullptr && name->isString() && !name->asString().empty()) {
        out += '/';
        out += name->asString();
    }
    out += ":\n";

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
// Reply decoding

const char* kindName(json::Kind kind) noexcept {
    switch (kind) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return "boolean";
        case json::Kind::Number: return "number";
        case json::Kind::String: return "string";
        case json::Kind::Array: return "array";
        case json::Kind::Object: return "object";
    }
    return "value";
}

Error wrongType(const json::Value& found, std::string_view where, std::string_view want) {
    std::string message = "json: cannot decode ";
    message += kindName(found.kind());
    message += " into ";
    json::writeString(where, message);
    message += " (want ";
    message.append(want);
    message += ')';
    return Error(std::move(message));
}

struct Choice {
    std::string content;
    std::string reasoningContent;
};

// The reply's "choices" with the message texts of each; missing and null read as empty.
Error decodeChoices(std::string_view body, std::vector<Choice>& choices) {
    json::Value root;
    if (Error error = json::parse(body, root)) return error;
    if (root.isNull()) return {};
    if (!root.isObject()) return json::RecordDecoder(root).error();  // its wording for a non-object

    const json::Value* list = root.find("choices");
    if (list == nullptr || list->isNull()) return {};
    if (!list->isArray()) return wrongType(*list, "choices", "array");

    for (const json::Value& element : list->asArray()) {
        Choice& choice = choices.emplace_back();
        if (element.isNull()) continue;
        if (!element.isObject()) return wrongType(element, "choices[]", "object");
        const json::Value* message = element.find("message");
        if (message == nullptr || message->isNull()) continue;
        if (!message->isObject()) return wrongType(*message, "message", "object");
        json::RecordDecoder fields(*message);
        fields.text("content", choice.content);
        fields.text("reasoning_content", choice.reasoningContent);
        if (fields.error()) return fields.error();
    }
    return {};
}

// Length of the Unicode white-space character at the front of s, or 0.
std::size_t leadingSpace(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (b(0)) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return 1;
        case 0xC2:  // U+0085, U+00A0
            return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
        case 0xE1:  // U+1680
            return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
        case 0xE2:
            if (s.size() < 3) return 0;
            if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
                const unsigned c = b(2);
                return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
            }
            return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
        default: return 0;
    }
}

// Length of the Unicode white-space character at the end of s, or 0. A lead byte never
// doubles as a continuation byte, so a match at the end is always a whole character.
std::size_t trailingSpace(std::string_view s) noexcept {
    for (std::size_t width = 1; width <= 3 && width <= s.size(); ++width) {
        if (leadingSpace(s.substr(s.size() - width)) == width) return width;
    }
    return 0;
}

std::string trimSpace(std::string_view s) {
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    return std::string(s);
}

std::string excerpt(std::string_view body) {
    constexpr std::size_t kLimit = 200;
    if (body.size() <= kLimit) return std::string(body);
    std::string cut(body.substr(0, kLimit));
    cut += "\xE2\x80\xA6";  // U+2026
    return cut;
}

// ---------------------------------------------------------------------------------------------
// The shared client

struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Transfer handles kept idle between summary requests; each holds its open connections, so a
// later request to the same upstream skips the connect. A handle serves one request at a time.
class SummaryClient {
public:
    EasyHandle take() {
        EasyHandle easy;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                easy = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (easy) {
            curl_easy_reset(easy.get());  // options go, connections stay
            return easy;
        }
        initCurl();
        return EasyHandle(curl_easy_init());
    }

    void giveBack(EasyHandle easy) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(easy));
    }

private:
    static constexpr std::size_t kMaxIdle = 16;

    std::mutex mu_;
    std::vector<EasyHandle> idle_;
};

SummaryClient& summaryClient() {
    // Never destroyed: a request thread may still hand a handle back while the process exits.
    static auto* client = new SummaryClient;
    return *client;
}

// Returns the handle to the client on every way out.
class Lease {
public:
    Lease() : easy_(summaryClient().take()) {}
    ~Lease() {
        if (easy_) summaryClient().giveBack(std::move(easy_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const noexcept { return easy_.get(); }

private:
    EasyHandle easy_;
};

struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

struct Request {
    std::string url;
    std::string body;
    std::string_view authorization;
    bool loopback = false;
};

struct Reply {
    long status = 0;
    std::string statusText;  // code and reason phrase of the last status line
    std::string body;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
    auto& reply = *static_cast<Reply*>(userdata);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) != "HTTP/") return size * count;
    const auto space = line.find(' ');
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    try {
        reply.statusText.assign(line);
    } catch (...) {
        return 0;
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
    try {
        static_cast<Reply*>(userdata)->body.append(data, size * count);
    } catch (...) {
        return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    return size * count;
}

bool hasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Sends the body and collects the reply; a failed exchange leaves its reason in the error.
Error exchange(const Request& request, Reply& reply) {
    if (request.url.find('\0') != std::string::npos) return Error("invalid URL: contains a NUL byte");
    if (hasLineBreakOrNul(request.authorization)) return Error("invalid value for the Authorization header");

    Lease lease;
    CURL* easy = lease.get();
    if (easy == nullptr) return Error("cannot create an HTTP transfer handle");

    Slist headers;
    const bool listed = append(headers, "Content-Type: application/json") &&
                        (request.authorization.empty() ||
                         append(headers, "Authorization: " + std::string(request.authorization))) &&
                        // Empty values delete the fields libcurl would add on its own.
                        append(headers, "Accept:") && append(headers, "Expect:");
    if (!listed) return Error("out of memory building the request headers");

    char errorText[CURL_ERROR_SIZE] = {};
    setOutgoingDefaults(easy, request.loopback);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);

    const CURLcode result = curl_easy_perform(easy);
    // The handle outlives these locals in the idle stack.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    if (result != CURLE_OK) return Error(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.statusText.empty()) reply.statusText = std::to_string(reply.status);
    return {};
}

SummaryResult failed(std::string message) { return SummaryResult{{}, Error(std::move(message))}; }

SummaryResult summarizeUnguarded(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                 std::string_view text, std::string_view authorization) {
    Request request;
    request.url = upstream.scheme + "://" + upstream.host;
    request.url += path;
    request.body = summaryRequestBody(model, text, tuning::summaryMaxTokens.load());
    request.authorization = authorization;
    request.loopback = isLoopbackHost(upstream.host);

    Reply reply;
    if (Error error = exchange(request, reply)) return SummaryResult{{}, std::move(error)};

    if (reply.status != 200) return failed("upstream " + reply.statusText + ": " + excerpt(reply.body));

    std::vector<Choice> choices;
    if (Error error = decodeChoices(reply.body, choices)) return SummaryResult{{}, std::move(error)};
    if (!choices.empty()) {
        std::string summary = trimSpace(choices.front().content);
        if (summary.empty()) summary = trimSpace(choices.front().reasoningContent);
        if (!summary.empty()) return SummaryResult{std::move(summary), {}};
    }
    return failed("empty summary (response: " + excerpt(reply.body) + ")");
}

}  // namespace

std::string renderForSummary(std::span<const json::Value> messages) {
    std::string out;
    for (const json::Value& message : messages) renderOne(message, out);
    return out;
}

std::string summaryRequestBody(std::string_view model, std::string_view text, std::int64_t maxTokens) {
    json::Object kwargs;
    kwargs.set("enable_thinking", false);

    std::string content(kSummaryPrompt);
    content += text;
    json::Object message;
    message.set("role", "user");
    message.set("content", std::move(content));

    json::Object request;
    request.set("model", std::string(model));
    request.set("messages", json::Array{json::Value(std::move(message))});
    request.set("max_tokens", json::Value::number(maxTokens));
    request.set("temperature", json::Value::number(0));
    request.set("chat_template_kwargs", std::move(kwargs));

    std::string out;
    json::writeCanonical(json::Value(std::move(request)), out);
    return out;
}

SummaryResult summarizeViaUpstream(const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                                   std::string_view text, std::string_view authorization) {
    try {
        return summarizeUnguarded(upstream, path, model, text, authorization);
    } catch (const std::bad_alloc&) {
        return failed("out of memory while asking the upstream for a summary");
    } catch (const std::exception& e) {
        return failed(std::string("summary request failed: ") + e.what());
    }
}

SummarizeFn summarize = summarizeViaUpstream;

}  // namespace zemtra
