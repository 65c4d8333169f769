/*
 * Plays strict servers for two native dialects, Responses and Messages, chosen by whether the
 * request target holds "/responses". A body is parsed and its history checked for the dialect's
 * pairing rules before an answer is made. The plain handler keeps no state and streams a fixed
 * answer, or shapes a summary reply from the members sent. The signing upstream also ties the
 * reasoning it issues to a digest of the history before it and refuses that reasoning once the
 * history differs; its bindings and counters share one mutex.
 */
#include "support/strict_native_upstream.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "zemtraproxy/base/sha256.hpp"

namespace zemtra::test {

namespace {

std::string textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

const json::Array& listOf(const json::Value* value) {
    // Static, so the reference returned for a missing or non-array member stays valid after the
    // call and callers can loop without a check.
    static const json::Array kEmpty;
    return value != nullptr && value->isArray() ? value->asArray() : kEmpty;
}

// The type may be left out of a message, which is then known by its role. An item with neither
// comes out as "", which responsesFault refuses.
std::string itemType(const json::Value& item) {
    if (item.find("type") != nullptr) return textOf(item.find("type"));
    return item.find("role") != nullptr ? "message" : "";
}

// Cache markers anywhere in the value, as the API counts them.
int cacheMarkers(const json::Value& value) {
    int count = 0;
    if (value.isObject()) {
        // The marker's own value is searched too, so a cache_control nested inside another would
        // count twice.
        for (const auto& [name, member] : value.asObject()) count += (name == "cache_control") + cacheMarkers(member);
    } else if (value.isArray()) {
        for (const json::Value& element : value.asArray()) count += cacheMarkers(element);
    }
    return count;
}

Reply refusal(const std::string& message) {
    json::Object error;
    error.set("message", message);
    error.set("type", "invalid_request_error");
    json::Object reply;
    reply.set("error", json::Value(std::move(error)));
    return Reply::json(400, json::toCanonical(json::Value(std::move(reply))));
}

// The parse result is dropped because the callers pass JSON text put together in this code, not
// text from a request.
json::Value valueOf(std::string_view text) {
    json::Value value;
    (void)json::parse(text, value);
    return value;
}

bool isTrue(const json::Value* value) { return value != nullptr && *value == json::Value(true); }

// Gives -1 for a missing or non-number member, so an absent limit compares as smaller than any
// real one.
std::int64_t wholeNumber(const json::Value* value) {
    if (value == nullptr || !value->isNumber()) return -1;
    return std::stoll(value->asNumber().text);
}

// Reasoning that takes the whole answer's room when asked to think hard in a small one.
bool reasonsPastRoom(const json::Value* effort, std::int64_t room) {
    // Any level outside the three light ones counts as hard thinking: "medium" with room 7999 runs
    // out, with 8000 it does not. A missing limit arrives as -1 and so runs out too, while a
    // missing effort never does.
    const std::string level = textOf(effort);
    return !level.empty() && level != "low" && level != "minimal" && level != "none" && room < 8000;
}

// The summary request's reply, as a server answers the members that shape, cut or defer the
// answer, or put off reasoning: the summary as text only when none of them is there.
Reply summaryReply(const ReceivedRequest& request, const json::Value& body, bool responses, std::string summary) {
    const json::Value* choice = body.find("tool_choice");
    // The choice may be a string or an object with a type: "required" and {"type":"function"} both
    // force a tool, "auto" and "none" do not.
    const std::string forced = choice == nullptr ? "" : choice->isString() ? textOf(choice) : textOf(choice->find("type"));
    const bool forcesTool = !forced.empty() && forced != "auto" && forced != "none";
    json::Object reply;
    if (responses) {
        // A deferred answer has no output yet, so this returns before the other members are looked
        // at and the caller finds no summary text.
        if (isTrue(body.find("background"))) {
            reply.set("status", "queued");
            reply.set("output", json::Array{});
            return Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
        }
        // A format other than plain text makes the answer structured, played here by an empty
        // object in place of the summary.
        const json::Value* text = body.find("text");
        if (text != nullptr && text->find("format") != nullptr &&
            textOf(text->find("format")->find("type")) != "text")
            summary = "{}";
        json::Array output;
        const json::Value* reasoning = body.find("reasoning");
        // Tested before the forced tool: reasoning that uses up the room leaves no space for a
        // call either, so the output holds a reasoning item alone.
        if (reasoning != nullptr && reasonsPastRoom(reasoning->find("effort"), wholeNumber(body.find("max_output_tokens")))) {
            reply.set("status", "incomplete");
            output.push_back(valueOf("{\"type\":\"reasoning\",\"id\":\"rs_s\",\"summary\":[]}"));
        } else if (forcesTool) {
            output.push_back(valueOf("{\"type\":\"function_call\",\"call_id\":\"c_s\",\"name\":\"shell\",\"arguments\":\"{}\"}"));
        } else {
            json::Object part;
            part.set("text", summary);
            part.set("type", "output_text");
            json::Object item;
            item.set("content", json::Array{json::Value(std::move(part))});
            item.set("type", "message");
            output.push_back(json::Value(std::move(item)));
            reply.set("status", "completed");
        }
        reply.set("output", std::move(output));
        return Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
    }

    // Members a Messages server takes only with the beta that brings them named.
    for (const char* beta : {"context_management", "mcp_servers", "container"}) {
        // The header's presence is enough here; its value is not compared with the member found.
        if (body.find(beta) != nullptr && !request.header("anthropic-beta"))
            return refusal(std::string(beta) + ": Extra inputs are not permitted");
    }
    const json::Value* thinking = body.find("thinking");
    const std::string thinkingType = thinking == nullptr ? "" : textOf(thinking->find("type"));
    const std::int64_t maxTokens = wholeNumber(body.find("max_tokens"));
    // The budget must leave room for the answer, so equal numbers are refused: max_tokens 1024
    // with budget_tokens 1024 fails, 1025 passes.
    if (thinkingType == "enabled" && maxTokens <= wholeNumber(thinking->find("budget_tokens")))
        return refusal("`max_tokens` must be greater than `thinking.budget_tokens`. Please consult our documentation at "
                       "https://docs.claude.com/en/docs/build-with-claude/extended-thinking#max-tokens-and-context-window-size");
    if (forcesTool && (thinkingType == "enabled" || thinkingType == "adaptive"))
        return refusal("Thinking may not be enabled when tool_choice forces tool use.");
    const json::Value* config = body.find("output_config");
    if (config != nullptr && config->find("format") != nullptr) summary = "{}";
    // Each sequence cuts what the earlier ones left, at its first occurrence and without keeping
    // it: "one END two" with the stop "END" becomes "one ".
    for (const json::Value& stop : listOf(body.find("stop_sequences"))) {
        if (const std::size_t at = summary.find(textOf(&stop)); at != std::string::npos) summary.resize(at);
    }
    json::Array content;
    // Effort matters here only with adaptive thinking; the "enabled" type was already held to its
    // budget above.
    if (thinkingType == "adaptive" && reasonsPastRoom(config ? config->find("effort") : nullptr, maxTokens)) {
        content.push_back(valueOf("{\"type\":\"thinking\",\"thinking\":\"...\",\"signature\":\"s\"}"));
        reply.set("stop_reason", "max_tokens");
    } else if (forcesTool) {
        content.push_back(valueOf("{\"type\":\"tool_use\",\"id\":\"u_s\",\"name\":\"read\",\"input\":{}}"));
        reply.set("stop_reason", "tool_use");
    } else {
        json::Object part;
        part.set("text", summary);
        part.set("type", "text");
        content.push_back(json::Value(std::move(part)));
        reply.set("stop_reason", "end_turn");
    }
    reply.set("content", std::move(content));
    return Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
}

}  // namespace

// Depends on the text alone, so a signature can be checked by computing it again, with no record
// of what was issued. The cast to unsigned char keeps bytes above 127 from being sign-extended,
// which would change the hash between platforms.
std::string signatureFor(std::string_view text) {
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return "sig" + std::to_string(hash);
}

// Reads the input once in order, collecting the ids called and answered, so an output placed
// before its call is refused as having none. Calls still unanswered can only be known at the end,
// after the loop. The first fault found is returned, and nothing when the list is whole.
std::optional<std::string> responsesFault(const json::Value& body) {
    if (!body.find("input") || !body.find("input")->isArray()) return "input must be a list";
    // Calls the client runs pair with their outputs by call_id (a local shell output names its
    // call by id); the server's own tool items, a compaction and item references stand alone.
    static const std::set<std::string> kCalls = {"function_call",    "custom_tool_call", "local_shell_call",
                                                 "shell_call",       "apply_patch_call", "computer_call"};
    static const std::set<std::string> kAlone = {"web_search_call",       "mcp_call",          "image_generation_call",
                                                 "code_interpreter_call", "file_search_call", "compaction",
                                                 "item_reference"};
    std::set<std::string> called;
    std::set<std::string> answered;
    for (const json::Value& item : listOf(body.find("input"))) {
        const std::string type = itemType(item);
        std::string id = textOf(item.find("call_id"));
        // Only a missing call_id falls back to id; one that is present but not a string stays "".
        if (type == "local_shell_call_output" && item.find("call_id") == nullptr) id = textOf(item.find("id"));
        // "_output" has 7 characters, so "shell_call_output" is cut to "shell_call" and looked up.
        // An output whose stem is not a client call falls through to the invalid type below.
        const bool output = type.ends_with("_output") && kCalls.count(type.substr(0, type.size() - 7)) > 0;
        if (kCalls.count(type) > 0) {
            // The insert fails on an id already seen, so one set serves both for finding
            // duplicates and for pairing.
            if (!called.insert(id).second) return "Duplicate call_id " + id;
        } else if (kAlone.count(type) > 0) {
            // This server stores function call "fc_ID" with call_id "ID": a reference to it is
            // the call, whose output the request must hold.
            const std::string referenced = textOf(item.find("id"));
            // A reference to "fc_7" enters "7" as called, so an output with call_id "7" must
            // follow, and sending the call itself as well is a duplicate.
            if (type == "item_reference" && referenced.starts_with("fc_") &&
                !called.insert(referenced.substr(3)).second)
                return "Duplicate call_id " + referenced.substr(3);
            // The sealed content must be the signature of the item's own id, so a changed id or
            // content is noticed without stored state.
            if (type == "compaction" && textOf(item.find("encrypted_content")) != signatureFor(textOf(item.find("id"))))
                return "The encrypted content for item " + textOf(item.find("id")) + " could not be verified";
        } else if (output) {
            if (called.count(id) == 0) return "No tool call found for function call output with call_id " + id;
            if (!answered.insert(id).second) return "Duplicate output for call_id " + id;
        } else if (type == "reasoning") {
            // Reasoning without encrypted content is the server's own, stored under its id.
            if (item.find("encrypted_content") != nullptr &&
                textOf(item.find("encrypted_content")) != signatureFor(textOf(item.find("id"))))
                return "The encrypted content for item " + textOf(item.find("id")) + " could not be verified";
        } else if (type != "message") {
            return "Invalid item type " + type;
        }
    }
    // An answered id was checked against the calls when it was read, so only the other direction
    // is left to compare.
    for (const std::string& id : called) {
        if (answered.count(id) == 0) return "No tool output found for function call " + id;
    }
    return std::nullopt;
}

// Works in two passes. The first goes forward and checks block order, signatures and the pairing
// of tool uses with results; the second goes backward to the last assistant message and runs only
// when thinking is "enabled" and loopKeepsThinking is set. Adaptive thinking does not start the
// second pass.
std::optional<std::string> messagesFault(const json::Value& body, bool loopKeepsThinking) {
    const json::Array& messages = listOf(body.find("messages"));
    if (messages.empty()) return "messages: at least one message is required";
    // Counted over the whole body, so markers outside the messages use up the same four.
    const int markers = cacheMarkers(body);
    if (markers > 4) return "A maximum of 4 blocks with cache_control may be provided. Found " + std::to_string(markers);
    const bool thinking = body.find("thinking") && textOf(body.find("thinking")->find("type")) == "enabled";
    // The two sets live for different spans: open is replaced after each message, so a client tool
    // must be answered in the very next one, while serverUses only grows.
    std::set<std::string> open;  // tool_use ids of the previous assistant message
    std::set<std::string> serverUses;  // server tool uses so far; results may come in a later message
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const json::Value& message = messages[m];
        const std::string role = textOf(message.find("role"));
        const json::Value* content = message.find("content");
        std::set<std::string> uses;
        bool pastResults = false;
        for (const json::Value& block : listOf(content)) {
            const std::string type = textOf(block.find("type"));
            if (type == "tool_use") uses.insert(textOf(block.find("id")));
            if (type == "server_tool_use" || type == "mcp_tool_use") serverUses.insert(textOf(block.find("id")));
            // A server tool's result must stand in an assistant message and after its use, since
            // the ids are collected as the blocks are read.
            if (type.ends_with("_tool_result") && type != "tool_result" &&
                (role != "assistant" || serverUses.count(textOf(block.find("tool_use_id"))) == 0))
                return "messages." + std::to_string(m) + ": " + type + " block without its server_tool_use: " +
                       textOf(block.find("tool_use_id"));
            // Unsigned thinking is not verified, as by servers that do not check it.
            if (type == "thinking" && !textOf(block.find("signature")).empty() &&
                textOf(block.find("signature")) != signatureFor(textOf(block.find("thinking"))))
                return "messages." + std::to_string(m) + ": Invalid signature in thinking block";
            if (type == "tool_result") {
                const std::string id = textOf(block.find("tool_use_id"));
                // Erasing does two checks at once: it fails for an id the previous message never
                // used and for a second result with the same id. pastResults adds that results
                // come before other blocks in a user message, so text followed by a result is
                // refused.
                if (role != "user" || pastResults || open.erase(id) == 0)
                    return "messages." + std::to_string(m) +
                           ": unexpected tool_use_id found in tool_result blocks: " + id;
            } else if (role == "user") {
                pastResults = true;
            }
        }
        // Checked once the whole message is read, when open holds what this message failed to
        // answer. If the one before used a and b and this one brings only a, the fault names b.
        if (!open.empty())
            return "messages." + std::to_string(m) + ": tool_use ids were found without tool_result blocks "
                   "immediately after: " + *open.begin();
        // Handed over only after the check above, so a message's own uses are asked of the next
        // message and not of itself.
        open = uses;
    }
    if (!open.empty()) return "tool_use ids were found without tool_result blocks: " + *open.begin();
    // The server verifies the thinking of the final assistant message while its tool loop is in
    // progress; thinking of earlier messages may be left out.
    for (std::size_t m = messages.size(); thinking && loopKeepsThinking && m-- > 0;) {
        const std::string role = textOf(messages[m].find("role"));
        const json::Value* content = messages[m].find("content");
        const bool results = content != nullptr && content->isArray() &&
                             std::any_of(content->asArray().begin(), content->asArray().end(), [](const json::Value& b) {
                                 return textOf(b.find("type")) == "tool_result";
                             });
        // A user message holding tool results is part of the loop and is passed over; one without
        // them starts the turn, so thinking before it is not required.
        if (role == "user" && !results) break;  // the person's last turn
        if (role != "assistant") continue;
        const json::Array& blocks = listOf(content);
        const bool usesTools = std::any_of(blocks.begin(), blocks.end(), [](const json::Value& b) {
            return textOf(b.find("type")) == "tool_use";
        });
        // An assistant message without tool use passes whatever it starts with.
        if (usesTools && (blocks.empty() || textOf(blocks.front().find("type")) != "thinking"))
            return "messages." + std::to_string(m) + ".content.0.type: Expected `thinking` or `redacted_thinking`, "
                   "but found `tool_use`. When `thinking` is enabled, a final `assistant` message must start with a "
                   "thinking block (preceding the lastmost set of `tool_use` and `tool_result` blocks)";
        // Only the nearest assistant message is judged; earlier ones in the same loop may lack
        // their thinking.
        break;
    }
    return std::nullopt;
}

// Looks at the last entry only, and its content must be a plain string: a list of blocks reads as
// "" and does not match. A body that does not parse is no summary request.
bool isNativeSummaryRequest(const ReceivedRequest& request) {
    json::Value body;
    if (json::parse(request.body, body)) return false;
    const json::Value* list = body.find("input") ? body.find("input") : body.find("messages");
    if (listOf(list).empty()) return false;
    return textOf(listOf(list).back().find("content")).starts_with("You are compressing an AI coding agent");
}

// Usage is null in the first event and complete only in the last, so a reader must follow the
// stream to its end. With 100 and 10 the total reads 110.
std::string responsesStream(int inputTokens, int outputTokens) {
    return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\","
           "\"status\":\"in_progress\",\"usage\":null}}\n\n"
           "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n"
           "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
           "\"status\":\"completed\",\"usage\":{\"input_tokens\":" + std::to_string(inputTokens) +
           ",\"output_tokens\":" + std::to_string(outputTokens) + ",\"total_tokens\":" +
           std::to_string(inputTokens + outputTokens) + "}}}\n\n";
}

// The counts are split over two events: input tokens come in message_start, with a provisional
// output of 1, and the final output count in message_delta. A reader has to combine both.
std::string messagesStream(int inputTokens, int outputTokens) {
    return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"role\":"
           "\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":" + std::to_string(inputTokens) +
           ",\"output_tokens\":1}}}\n\n"
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
           "{\"type\":\"text\",\"text\":\"\"}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"ok\"}}\n\n"
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
           "\"usage\":{\"output_tokens\":" + std::to_string(outputTokens) + "}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

MockUpstream::Handler strictNativeHandler(std::string summary) {
    return [summary = std::move(summary)](const ReceivedRequest& request) {
        const bool responses = request.target.find("/responses") != std::string::npos;
        json::Value body;
        if (json::parse(request.body, body) || !body.isObject()) return refusal("bad request body");
        if (isNativeSummaryRequest(request)) {
            // A summary request gets no leniency: its history must pass the same check as a chat
            // request's before a summary is given.
            if (const auto fault = responses ? responsesFault(body) : messagesFault(body)) return refusal(*fault);
            return summaryReply(request, body, responses, summary);
        }
        if (const auto fault = responses ? responsesFault(body) : messagesFault(body)) return refusal(*fault);
        return Reply::stream().chunk(responses ? responsesStream(100, 10) : messagesStream(100, 10));
    };
}

namespace {

// Unlike refusal(), this puts a type "error" beside the error object on the outer level.
Reply messagesRefusal(const std::string& message) {
    json::Object error;
    error.set("message", message);
    error.set("type", "invalid_request_error");
    json::Object reply;
    reply.set("error", json::Value(std::move(error)));
    reply.set("type", "error");
    return Reply::json(400, json::toCanonical(json::Value(std::move(reply))));
}

Reply encryptedContentRefusal(const std::string& id) {
    json::Object error;
    error.set("code", "invalid_encrypted_content");
    error.set("message", "The encrypted content for item " + id + " could not be verified.");
    error.set("param", nullptr);
    error.set("type", "invalid_request_error");
    json::Object reply;
    reply.set("error", json::Value(std::move(error)));
    return Reply::json(400, json::toCanonical(json::Value(std::move(reply))));
}

}  // namespace

// The handler holds a bare pointer to this object, which must therefore outlive the mock server
// using it.
MockUpstream::Handler SigningNativeUpstream::handler() {
    return [this](const ReceivedRequest& request) { return answer(request); };
}

// Takes effect from the next answer. An answer in progress holds the same lock to its end, so its
// calls and its stop reason agree on the number.
void SigningNativeUpstream::setCalls(int calls) {
    std::lock_guard lock(mu_);
    calls_ = calls;
}

// Counts refusals over reasoning only: a missing leading thinking block, or reasoning that fails
// its binding. Other history faults leave it unchanged.
int SigningNativeUpstream::reasoningRefusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
}

// Counts the chat answers given; refused requests and summary requests are not in it.
int SigningNativeUpstream::served() const {
    std::lock_guard lock(mu_);
    return served_;
}

// Hashes the canonical JSON of both lists rather than the request's bytes. The newline marks where
// the earlier messages end and the earlier blocks of the current message begin, so moving a block
// across that line changes the digest.
std::string historyDigest(const json::Array& before, const json::Array& blocksBefore) {
    return hexOf(Sha256::of(json::toCanonical(json::Value(before)) + "\n" +
                            json::toCanonical(json::Value(blocksBefore))));
}

Reply reasoningRefusal(bool responses, const std::string& fault) {
    if (!responses) return messagesRefusal(fault);
    // For Responses the fault is either a full sentence starting with "Item '" or just the id of
    // the reasoning item, and the prefix tells them apart. Rewording that sentence in
    // reasoningFault would send it down the wrong branch.
    if (fault.starts_with("Item '")) return refusal(fault);
    return encryptedContentRefusal(fault);
}

// Rebuilds, entry by entry, the history that stood before each piece of sealed reasoning and
// compares its digest with the one stored at issue. The map holds two kinds of key: a seal leads
// to a history digest, and "item:" plus an item id leads to the id of its reasoning.
std::optional<std::string> reasoningFault(const json::Value& body, bool responses, const ReasoningBindings& bound_) {
    const json::Array& list = listOf(body.find(responses ? "input" : "messages"));
    json::Array before;
    std::map<std::string, std::string> reasoningOfItem;  // issued item id -> its reasoning's id
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json::Value& element = list[i];
        if (responses) {
            const std::string type = itemType(element);
            const std::string sealed = textOf(element.find("encrypted_content"));
            if (type == "reasoning" && !sealed.empty()) {
                const auto bound = bound_.find(sealed);
                // A seal never issued and one whose history changed are refused alike. Reasoning
                // issued for the input [u1] passes in [u1, reasoning, ...] but fails in [u0, u1,
                // reasoning, ...], because the digest before it is another.
                if (bound == bound_.end() || bound->second != historyDigest(before, {})) return textOf(element.find("id"));
            }
            // An item id the server issued names the reasoning it came with, which must stand before it.
            const std::string id = textOf(element.find("id"));
            if (type != "reasoning" && bound_.count("item:" + id) > 0) {
                const std::string& reasoning = bound_.at("item:" + id);
                // Searches only the entries before this one, so reasoning placed after its item
                // does not count.
                const bool present = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                                                 [&](const json::Value& item) { return textOf(item.find("id")) == reasoning; });
                if (!present)
                    return "Item '" + id + "' of type '" + type + "' was provided without its required 'reasoning' item: '" +
                           reasoning + "'.";
            }
        } else {
            // Starts afresh for each message. Thinking is issued with no blocks before it, so it
            // matches only as the first block of its message.
            json::Array blocksBefore;
            for (const json::Value& block : listOf(element.find("content"))) {
                const std::string type = textOf(block.find("type"));
                const std::string sealed =
                    type == "thinking" ? textOf(block.find("signature")) : type == "redacted_thinking" ? textOf(block.find("data")) : "";
                if (!sealed.empty()) {
                    const auto bound = bound_.find(sealed);
                    if (bound == bound_.end() || bound->second != historyDigest(before, blocksBefore))
                        return "messages." + std::to_string(i) + ".content." + std::to_string(blocksBefore.size()) +
                               ": Invalid `signature` in `thinking` block";
                }
                blocksBefore.push_back(block);
            }
        }
        // Added after the checks, so an element is never part of its own history.
        before.push_back(element);
    }
    return std::nullopt;
}

Reply SigningNativeUpstream::answer(const ReceivedRequest& request) {
    const bool responses = request.target.find("/responses") != std::string::npos;
    json::Value body;
    if (json::parse(request.body, body) || !body.isObject()) return refusal("bad request body");
    // Held to the end, since the checks read the bindings and the answer adds to them; requests
    // that arrive together are answered one after another.
    std::lock_guard lock(mu_);
    const auto fault = responses ? responsesFault(body) : messagesFault(body, variant_ == Variant::LoopKeepsThinking);
    if (fault) {
        // Adds one only for the missing leading thinking block, recognised by its wording in
        // messagesFault; the two texts must stay in step.
        refusals_ += fault->find("must start with a thinking block") != std::string::npos;
        return responses ? refusal(*fault) : messagesRefusal(*fault);
    }
    if (const auto reasoning = reasoningFault(body, responses, bound_)) {
        ++refusals_;
        return reasoningRefusal(responses, *reasoning);
    }
    // Placed after both checks but before the counters, so a summary request must bring valid
    // reasoning yet issues none and is not counted as served. The handler called here does not
    // take this lock.
    if (isNativeSummaryRequest(request)) return strictNativeHandler(summary_)(request);

    ++served_;
    const json::Array& list = listOf(body.find(responses ? "input" : "messages"));
    // The number goes into the ids and the thinking text, and so into the signatures, which keeps
    // one answer's bindings apart from another's.
    const std::string n = std::to_string(++issued_);
    // The digest covers the list as received. When the client sends it back with this answer
    // appended, the entries before the reasoning are the same list and the digest matches.
    const std::string history = historyDigest(list, {});
    json::Array content;
    if (responses) {
        const std::string id = "rs_s" + n;
        // Signing the id satisfies responsesFault, which computes the same value; the binding on
        // the next line is what reasoningFault looks up.
        const std::string sealed = signatureFor(id);
        bound_[sealed] = history;
        content.push_back(valueOf(R"({"type":"reasoning","id":")" + id + R"(","summary":[{"type":"summary_text","text":"step )" +
                                  n + R"("}],"encrypted_content":")" + sealed + "\"}"));
        for (int c = 0; c < calls_; ++c) {
            const std::string call = n + "_" + std::to_string(c);
            // Ties the call to its reasoning: in answer 3 the first call is stored as
            // "item:fc_3_0" leading to "rs_s3", so sending fc_3_0 back without rs_s3 before it is
            // refused.
            bound_["item:fc_" + call] = id;
            content.push_back(valueOf(R"({"type":"function_call","id":"fc_)" + call + R"(","call_id":"call_)" + call +
                                      R"(","name":"read","arguments":"{\"path\":\"f)" + call + R"(\"}","status":"completed"})"));
        }
        // Without calls the turn ends in a message, which is bound to its reasoning in the same
        // way.
        if (calls_ == 0) {
            bound_["item:msg_" + n] = id;
            content.push_back(valueOf(R"({"type":"message","id":"msg_)" + n +
                                      R"(","role":"assistant","status":"completed","content":[{"type":"output_text","text":"done )" +
                                      n + R"(","annotations":[]}]})"));
        }
    } else {
        const std::string thought = "thinking of step " + n;
        // Here the thinking text is signed, not an id, because messagesFault checks the signature
        // against that text.
        const std::string signature = signatureFor(thought);
        bound_[signature] = history;
        content.push_back(valueOf(R"({"type":"thinking","thinking":")" + thought + R"(","signature":")" + signature + "\"}"));
        // Tool uses get no "item:" binding, as the Messages side of reasoningFault looks only at
        // seals.
        for (int c = 0; c < calls_; ++c) {
            const std::string call = n + "_" + std::to_string(c);
            content.push_back(valueOf(R"({"type":"tool_use","id":"toolu_)" + call +
                                      R"(","name":"read","input":{"path":"f)" + call + "\"}}"));
        }
        if (calls_ == 0) content.push_back(valueOf(R"({"type":"text","text":"done )" + n + "\"}"));
    }
    // A rough count of one token for four bytes of body, so reported input grows with the history:
    // 4000 bytes give 1000, and the Responses total is then 1020.
    const auto input = static_cast<int>(request.body.size() / 4);
    json::Object usage;
    usage.set("input_tokens", json::Value(json::Number{std::to_string(input)}));
    usage.set("output_tokens", json::Value(json::Number{"20"}));
    json::Object reply;
    if (responses) {
        reply.set("id", "resp_" + n);
        reply.set("object", "response");
        reply.set("output", std::move(content));
        reply.set("status", "completed");
        usage.set("total_tokens", json::Value(json::Number{std::to_string(input + 20)}));
    } else {
        reply.set("content", std::move(content));
        reply.set("id", "msg_" + n);
        reply.set("role", "assistant");
        reply.set("stop_reason", calls_ > 0 ? "tool_use" : "end_turn");
        reply.set("type", "message");
    }
    reply.set("usage", json::Value(std::move(usage)));
    return Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
}

}  // namespace zemtra::test
