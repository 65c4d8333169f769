#include "zemtraproxy/compression/native_view.hpp"

#include <algorithm>
#include <string_view>

#include "zemtraproxy/compression/summary_steps.hpp"

namespace zemtra {

namespace {

constexpr std::string_view kSummaryHead = "[Zemtra-proxy: earlier conversation (";

std::string_view textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? std::string_view(value->asString()) : std::string_view();
}

bool isText(const json::Value* value) { return value != nullptr && value->isString(); }

json::Value chatMessage(std::string role, json::Value content) {
    json::Object message;
    message.set("content", std::move(content));
    message.set("role", std::move(role));
    return message;
}

json::Value part(const char* type, std::string text) {
    json::Object out;
    out.set("text", std::move(text));
    out.set("type", type);
    return out;
}

json::Value toolCall(std::string_view id, std::string_view name, std::string arguments) {
    json::Object function;
    function.set("arguments", std::move(arguments));
    function.set("name", std::string(name));
    json::Object call;
    call.set("function", std::move(function));
    call.set("id", std::string(id));
    call.set("type", "function");
    return call;
}

void appendLine(std::string& to, std::string_view text) {
    if (!to.empty()) to.push_back('\n');
    to.append(text);
}

// Text parts of these types, joined; the list itself when any part is of another kind, as
// the summary then lifts the message instead of reading it.
json::Value partsView(const json::Value* content, std::initializer_list<std::string_view> textTypes) {
    if (content == nullptr) return nullptr;
    if (!content->isArray()) return *content;
    std::string joined;
    for (const json::Value& part : content->asArray()) {
        const std::string_view type = textOf(part.find("type"));
        if (std::find(textTypes.begin(), textTypes.end(), type) == textTypes.end() || !isText(part.find("text")))
            return *content;
        appendLine(joined, textOf(part.find("text")));
    }
    return joined;
}

// A system or developer message as a list of parts, whatever form the client gave: a message
// with list content is kept beside a summary, so one in the middle of the history keeps its role
// instead of being folded into the summary, which goes in as a user message.
json::Value systemView(const json::Value* content, const char* textType) {
    if (content != nullptr && content->isArray()) return chatMessage("system", *content);
    return chatMessage("system", json::Array{part(textType, std::string(textOf(content)))});
}

bool isSummaryMessage(const json::Value& message) {
    return textOf(message.find("content")).starts_with(kSummaryHead);
}

// Responses items: the type, or "message" for the short form with a role only.
std::string_view itemType(const json::Value& item) {
    if (const json::Value* type = item.find("type"); type != nullptr) return textOf(type);
    return item.find("role") != nullptr ? "message" : "";
}

// Calls the client runs, answered by an output item with the same call_id; the member the call's
// arguments are read from.
struct CallKind {
    std::string_view call;
    std::string_view output;
    std::string_view arguments;
    bool textOutput;  // the output is a text (or parts), so pruning may write it
};
constexpr CallKind kCallKinds[] = {
    {"function_call", "function_call_output", "arguments", true},
    {"custom_tool_call", "custom_tool_call_output", "input", true},
    {"local_shell_call", "local_shell_call_output", "action", true},
    {"shell_call", "shell_call_output", "action", false},
    {"apply_patch_call", "apply_patch_call_output", "operation", true},
    {"computer_call", "computer_call_output", "action", false},
};

const CallKind* callKind(std::string_view type) {
    for (const CallKind& kind : kCallKinds) {
        if (kind.call == type) return &kind;
    }
    return nullptr;
}

const CallKind* outputKind(std::string_view type) {
    for (const CallKind& kind : kCallKinds) {
        if (kind.output == type) return &kind;
    }
    return nullptr;
}

// Items the server ran and answered itself, or that stand for history the server keeps: they
// pair with nothing in the list and go on as they are.
bool isServerItem(std::string_view type) {
    return type == "web_search_call" || type == "mcp_call" || type == "image_generation_call" ||
           type == "code_interpreter_call" || type == "file_search_call";
}
// The server's summary of the history before it, and a reference to an item it stores: never
// edited nor summarised, as history in front of the conversation.
bool isKeptItem(std::string_view type) { return type == "compaction" || type == "item_reference"; }

// The call an output answers: its call_id (a local shell output may name it by id instead).
std::string_view outputCallId(const json::Value& item) {
    if (isText(item.find("call_id"))) return textOf(item.find("call_id"));
    return textOf(item.find("id"));
}

bool isAssistantItem(const json::Value& item) {
    const std::string_view type = itemType(item);
    if (type == "message") return textOf(item.find("role")) == "assistant";
    return type == "reasoning" || callKind(type) != nullptr || isServerItem(type);
}

// An item the view reads: its pairing rules are known and its ids are texts.
bool knownItem(const json::Value& item) {
    if (!item.isObject()) return false;
    const std::string_view type = itemType(item);
    if (type == "message") {
        const std::string_view role = textOf(item.find("role"));
        return role == "user" || role == "assistant" || role == "system" || role == "developer";
    }
    if (type == "reasoning" || isServerItem(type) || isKeptItem(type)) return true;
    if (type == "function_call")
        return isText(item.find("call_id")) && isText(item.find("name")) && isText(item.find("arguments"));
    if (type == "custom_tool_call")
        return isText(item.find("call_id")) && isText(item.find("name")) && isText(item.find("input"));
    if (callKind(type) != nullptr) return isText(item.find("call_id"));
    if (outputKind(type) != nullptr) return !outputCallId(item).empty();
    return false;
}

bool isThinking(const json::Value& block) {
    const std::string_view type = textOf(block.find("type"));
    return type == "thinking" || type == "redacted_thinking";
}

bool isToolResultBlock(const json::Value& block) { return textOf(block.find("type")) == "tool_result"; }

// A tool the server runs itself: its use and its result block (web_search_tool_result,
// code_execution_tool_result, ...) both stand in assistant messages, the result possibly in a
// later one, and pair by id as tool_use and tool_result do.
bool isServerToolUse(std::string_view type) { return type == "server_tool_use" || type == "mcp_tool_use"; }
bool isServerToolResult(std::string_view type) { return type.ends_with("_tool_result") && type != "tool_result"; }

bool hasBlock(const json::Value& message, std::string_view type) {
    const json::Value* content = message.find("content");
    return content->isArray() && std::any_of(content->asArray().begin(), content->asArray().end(),
                                             [type](const json::Value& block) { return textOf(block.find("type")) == type; });
}

// Thinking a server signed: servers that sign may bind the block to everything before it in the
// request and refuse it once that changed.
bool isSignedThinking(const json::Value& block) {
    const std::string_view type = textOf(block.find("type"));
    return type == "redacted_thinking" || (type == "thinking" && !textOf(block.find("signature")).empty());
}

// A Messages message the view reads: blocks are objects with a type, tool blocks carry text ids.
bool knownMessage(const json::Value& message) {
    if (!message.isObject()) return false;
    const std::string_view role = textOf(message.find("role"));
    if (role != "user" && role != "assistant" && role != "system") return false;
    const json::Value* content = message.find("content");
    if (content == nullptr || content->isString()) return content != nullptr;
    if (!content->isArray()) return false;
    for (const json::Value& block : content->asArray()) {
        if (!block.isObject() || !isText(block.find("type"))) return false;
        const std::string_view type = textOf(block.find("type"));
        if (type == "tool_result" && !isText(block.find("tool_use_id"))) return false;
        if (type == "tool_use" && (!isText(block.find("id")) || !isText(block.find("name")))) return false;
    }
    return true;
}

// A user message that is a turn of the person. One that answers tool calls goes on with the
// tool loop, whatever text the client put beside the results (reminders, as agents do).
bool isPersonTurn(const json::Value& message) {
    if (textOf(message.find("role")) != "user") return false;
    const json::Value* content = message.find("content");
    if (content->isString()) return true;
    return std::none_of(content->asArray().begin(), content->asArray().end(), isToolResultBlock);
}

// A tool result's content written back: as a text, or as one text block where the client sent
// blocks, keeping the cache marker the client put on them.
json::Value toolResultContent(const json::Value* was, std::string text) {
    if (was == nullptr || !was->isArray()) return text;
    json::Object block;
    for (const json::Value& part : was->asArray()) {
        if (const json::Value* marker = part.find("cache_control"); marker != nullptr) block.set("cache_control", *marker);
    }
    block.set("text", std::move(text));
    block.set("type", "text");
    return json::Array{json::Value(std::move(block))};
}

bool sameMember(const json::Value& a, const json::Value& b, std::string_view name) {
    const json::Value* x = a.find(name);
    const json::Value* y = b.find(name);
    return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
}

}  // namespace

std::optional<NativeView> NativeView::read(ApiFormat format, const json::Value& root) {
    if (format == ApiFormat::ChatCompletions || !root.isObject()) return std::nullopt;
    const json::Value* list = root.find(listName(format));
    if (list == nullptr || !list->isArray() || list->asArray().empty()) return std::nullopt;
    NativeView view(format, list->asArray());
    if (format == ApiFormat::Responses) {
        // State the server keeps stands before these items: the view would not see all of it.
        for (const char* stateful : {"previous_response_id", "conversation"}) {
            const json::Value* member = root.find(stateful);
            if (member != nullptr && !member->isNull()) return std::nullopt;
        }
        if (!view.readResponses()) return std::nullopt;
    } else if (!view.readMessages(root)) {
        return std::nullopt;
    }
    return view;
}

bool NativeView::readResponses() {
    const json::Array& items = *native_;
    if (!std::all_of(items.begin(), items.end(), knownItem)) return false;
    // The reasoning that came with the calls of the turn in progress stays: the model goes on
    // from it. Older reasoning may go, as the server itself drops it between turns.
    std::size_t lastUser = kNone;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (itemType(items[i]) == "message" && textOf(items[i].find("role")) == "user") lastUser = i;
    }
    // A compaction stands for all the history before it: up to the last one, the items are kept
    // as they are, in front, and never summarised (a summary after them would stand for history
    // the compaction holds as well).
    std::size_t start = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (itemType(items[i]) == "compaction") start = i + 1;
    }
    if (start > 0) {
        const Origin origin{0, start, kNone, false, false, true};
        chat_.push_back(viewOf(origin));
        origins_.push_back(origin);
    }
    for (std::size_t i = start; i < items.size();) {
        Origin origin{i, 1};
        if (isAssistantItem(items[i])) {
            while (i + origin.count < items.size() && isAssistantItem(items[i + origin.count])) ++origin.count;
            // Items with ids may name the reasoning they came with; such reasoning stays too.
            const auto named = [](const json::Value& item) {
                return itemType(item) != "reasoning" && item.find("id") != nullptr;
            };
            const auto group = items.begin() + static_cast<std::ptrdiff_t>(i);
            const auto end = group + static_cast<std::ptrdiff_t>(origin.count);
            origin.turnReasoning = lastUser == kNone || i > lastUser || std::any_of(group, end, named);
            origin.signedReasoning = std::any_of(group, end, [](const json::Value& item) {
                return itemType(item) == "reasoning" && !textOf(item.find("encrypted_content")).empty();
            });
        }
        i += origin.count;
        chat_.push_back(viewOf(origin));
        origins_.push_back(origin);
    }
    return true;
}

bool NativeView::readMessages(const json::Value& root) {
    const json::Array& messages = *native_;
    if (!std::all_of(messages.begin(), messages.end(), knownMessage)) return false;
    system_ = root.find("system");
    if (system_ != nullptr && !system_->isNull()) {
        if (!system_->isString() && !system_->isArray()) return false;
        Origin origin{kNone};
        chat_.push_back(viewOf(origin));
        origins_.push_back(origin);
    }
    // A server verifies the thinking of the last assistant message of a tool loop in progress,
    // and the model goes on from that of the whole turn; older thinking may go, whole blocks at a
    // time.
    std::size_t lastTurn = kNone;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        if (isPersonTurn(messages[m])) lastTurn = m;
    }
    // A compaction block stands for all the history before it, which the server then reads no
    // more: up to the last message that holds one, the history is kept as it is, in front.
    std::size_t start = 0;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        if (hasBlock(messages[m], "compaction")) start = m + 1;
    }
    if (start > 0) {
        const Origin origin{0, start, kNone, false, false, true};
        chat_.push_back(viewOf(origin));
        origins_.push_back(origin);
    }
    for (std::size_t m = start; m < messages.size();) {
        const json::Value& message = messages[m];
        const json::Value& content = *message.find("content");
        const std::string_view role = textOf(message.find("role"));
        std::vector<Origin> here;
        if (role == "user" && content.isArray()) {
            const json::Array& blocks = content.asArray();
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                if (isToolResultBlock(blocks[b])) here.push_back({m, 0, b});
            }
            // The person's words and images beside the results are a message of their own.
            if (!here.empty() && !std::all_of(blocks.begin(), blocks.end(), isToolResultBlock))
                here.push_back({m, 0, kNone, true});
        }
        std::size_t next = m + 1;
        if (here.empty()) {
            Origin origin{m, 1};
            if (role == "assistant" && content.isArray()) {
                // A server tool's use and its result go together, across assistant messages.
                std::vector<std::string_view> open;
                for (std::size_t g = m; g < messages.size(); ++g) {
                    if (g > m && (open.empty() || textOf(messages[g].find("role")) != "assistant")) break;
                    const json::Value& blocks = *messages[g].find("content");
                    if (!blocks.isArray()) break;
                    for (const json::Value& block : blocks.asArray()) {
                        const std::string_view type = textOf(block.find("type"));
                        if (isServerToolUse(type)) open.push_back(textOf(block.find("id")));
                        if (isServerToolResult(type)) {
                            const auto use = std::find(open.begin(), open.end(), textOf(block.find("tool_use_id")));
                            if (use == open.end()) return false;  // its use is not in this turn
                            open.erase(use);
                        }
                    }
                    origin.count = g - m + 1;
                }
                next = m + origin.count;
                bool anySigned = false;
                for (std::size_t g = m; g < next; ++g) {
                    // A message of thinking alone would be left empty.
                    const json::Array& blocks = messages[g].find("content")->asArray();
                    origin.thinkingAlone = origin.thinkingAlone || static_cast<std::size_t>(std::count_if(
                                                         blocks.begin(), blocks.end(), isThinking)) == blocks.size();
                    anySigned = anySigned || std::any_of(blocks.begin(), blocks.end(), isSignedThinking);
                }
                origin.turnReasoning = lastTurn == kNone || m > lastTurn || origin.thinkingAlone;
                origin.signedReasoning = anySigned && !origin.thinkingAlone;
            }
            here.push_back(origin);
        }
        for (const Origin& origin : here) {
            chat_.push_back(viewOf(origin));
            origins_.push_back(origin);
        }
        m = next;
    }
    return true;
}

json::Value NativeView::viewOf(const Origin& origin) const {
    if (format_ == ApiFormat::Responses && origin.start) {
        json::Array history(native_->begin(), native_->begin() + static_cast<std::ptrdiff_t>(origin.count));
        return chatMessage("system", std::move(history));
    }
    if (format_ == ApiFormat::Responses) {
        const json::Value& item = (*native_)[origin.first];
        const std::string_view type = itemType(item);
        if (const CallKind* kind = outputKind(type)) {
            // An output that is not text (a screenshot, a shell's streams) is shown as a list, so
            // that a summary keeps it with its call instead of reading it.
            const json::Value* output = item.find("output");
            json::Value content = !kind->textOutput && output != nullptr && !output->isArray()
                                      ? json::Value(json::Array{*output})
                                      : partsView(output, {"input_text", "output_text"});
            if (output == nullptr) content = std::string();
            json::Value message = chatMessage("tool", std::move(content));
            message.asObject().set("tool_call_id", std::string(outputCallId(item)));
            return message;
        }
        if (isKeptItem(type)) return chatMessage("system", json::Array{item});
        if (!isAssistantItem(item)) {
            if (textOf(item.find("role")) != "user") return systemView(item.find("content"), "input_text");
            return chatMessage("user", partsView(item.find("content"), {"input_text", "output_text"}));
        }
        std::string text;
        std::string reasoning;
        bool anyReasoning = false;
        json::Array calls;
        for (std::size_t i = origin.first; i < origin.first + origin.count; ++i) {
            const json::Value& part = (*native_)[i];
            const std::string_view partType = itemType(part);
            if (partType == "reasoning") {
                anyReasoning = true;
                if (const json::Value* summary = part.find("summary"); summary != nullptr && summary->isArray()) {
                    for (const json::Value& line : summary->asArray()) appendLine(reasoning, textOf(line.find("text")));
                }
                appendLine(reasoning, textOf(part.find("encrypted_content")));
            } else if (partType == "function_call") {
                calls.push_back(toolCall(textOf(part.find("call_id")), textOf(part.find("name")),
                                         std::string(textOf(part.find("arguments")))));
            } else if (partType == "custom_tool_call") {
                calls.push_back(toolCall(textOf(part.find("call_id")), textOf(part.find("name")),
                                         std::string(textOf(part.find("input")))));
            } else if (const CallKind* kind = callKind(partType)) {
                // Outputs that are not text cannot take the duplicate text: the whole item, ids
                // and all, keeps such calls from ever being alike.
                const json::Value* arguments = part.find(kind->arguments);
                calls.push_back(toolCall(textOf(part.find("call_id")), partType,
                                         json::toCanonical(!kind->textOutput || arguments == nullptr ? part : *arguments)));
            } else {
                const json::Value content = partsView(part.find("content"), {"output_text", "input_text"});
                if (content.isString()) appendLine(text, content.asString());
            }
        }
        json::Value message = chatMessage("assistant", text.empty() ? json::Value() : json::Value(std::move(text)));
        if (!calls.empty()) message.asObject().set("tool_calls", std::move(calls));
        if (anyReasoning)
            message.asObject().set("reasoning_content", std::move(reasoning));
        return message;
    }

    if (origin.first == kNone) return chatMessage("system", partsView(system_, {"text"}));
    if (origin.start) {
        json::Array history(native_->begin(), native_->begin() + static_cast<std::ptrdiff_t>(origin.count));
        return chatMessage("system", std::move(history));
    }
    const json::Value& message = (*native_)[origin.first];
    const json::Value& content = *message.find("content");
    const std::string role(textOf(message.find("role")));
    if (origin.extra) {
        json::Array others;
        for (const json::Value& other : content.asArray()) {
            if (!isToolResultBlock(other)) others.push_back(other);
        }
        const json::Value list(std::move(others));
        return chatMessage("user", partsView(&list, {"text"}));
    }
    if (origin.block != kNone) {
        const json::Value& block = content.asArray()[origin.block];
        json::Value view = chatMessage("tool", block.find("content") ? partsView(block.find("content"), {"text"})
                                                                     : json::Value(std::string()));
        view.asObject().set("tool_call_id", std::string(textOf(block.find("tool_use_id"))));
        return view;
    }
    if (role == "system") return systemView(&content, "text");
    if (role != "assistant" || content.isString()) return chatMessage(role, partsView(&content, {"text"}));
    std::string text;
    std::string reasoning;
    bool anyThinking = false;
    json::Array calls;
    for (std::size_t g = origin.first; g < origin.first + std::max<std::size_t>(origin.count, 1); ++g) {
        for (const json::Value& block : (*native_)[g].find("content")->asArray()) {
            const std::string_view type = textOf(block.find("type"));
            if (type == "text") {
                appendLine(text, textOf(block.find("text")));
            } else if (type == "tool_use") {
                const json::Value* input = block.find("input");
                calls.push_back(toolCall(textOf(block.find("id")), textOf(block.find("name")),
                                         input != nullptr ? json::toCanonical(*input) : std::string("{}")));
            } else if (isThinking(block)) {
                anyThinking = true;
                appendLine(reasoning, textOf(block.find(type == "thinking" ? "thinking" : "data")));
                appendLine(reasoning, textOf(block.find("signature")));
            }
        }
    }
    json::Value view = chatMessage("assistant", text.empty() ? json::Value() : json::Value(std::move(text)));
    if (!calls.empty()) view.asObject().set("tool_calls", std::move(calls));
    if (anyThinking)
        view.asObject().set("reasoning_content", std::move(reasoning));
    return view;
}

void NativeView::keepTurnReasoning(std::vector<MessageEdit>& edits, PruneCounts& counts) {
    for (MessageEdit& edit : edits) {
        const Origin& origin = origins_[edit.index];
        if (edit.counts.cot == 0 || !origin.turnReasoning) continue;
        const json::Value was = viewOf(origin);
        chat_[edit.index].asObject().set("reasoning_content", *was.find("reasoning_content"));
        counts.cot -= edit.counts.cot;
        edit.counts.cot = 0;
    }
    edits.erase(std::remove_if(edits.begin(), edits.end(), [](const MessageEdit& edit) { return !edit.counts.any(); }),
                edits.end());
}

std::vector<bool> NativeView::signedReasoning() const {
    std::vector<bool> out;
    out.reserve(origins_.size());
    for (const Origin& origin : origins_) out.push_back(origin.signedReasoning);
    return out;
}

bool NativeView::endsWithPersonTurn() const {
    const json::Value& last = native_->back();
    if (format_ == ApiFormat::Messages) return isPersonTurn(last);
    return itemType(last) == "message" && textOf(last.find("role")) == "user";
}

std::optional<json::Array> NativeView::nativeConversation(std::span<const json::Value> conversation,
                                                          std::span<const json::Value> skeleton) const {
    // The summary message in it says how many messages it stands for.
    std::int64_t count = 0;
    const auto summary = std::find_if(conversation.begin(), conversation.end(), isSummaryMessage);
    if (summary != conversation.end()) {
        const std::string_view text = textOf(summary->find("content")).substr(kSummaryHead.size());
        for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            count = count * 10 + (text[i] - '0');
        if (count <= 0) return std::nullopt;
    }
    const std::optional<std::vector<NativeElement>> elements = mapBack(conversation, count, skeleton, true);
    if (!elements) return std::nullopt;
    json::Array out;
    out.reserve(elements->size());
    for (const NativeElement& element : *elements)
        out.push_back(element.changed ? element.value : (*native_)[element.source]);
    return out;
}

json::Array NativeView::skeleton() const {
    json::Array out;
    out.reserve(chat_.size());
    for (const json::Value& message : chat_) {
        const json::Value* content = message.find("content");
        const bool list = content != nullptr && content->isArray();
        out.push_back(chatMessage(std::string(textOf(message.find("role"))), list ? json::Value(json::Array{}) : json::Value()));
    }
    return out;
}

json::Value NativeView::summaryElement(const json::Value& summary) const {
    json::Object part;
    part.set("text", std::string(textOf(summary.find("content"))));
    part.set("type", format_ == ApiFormat::Responses ? "input_text" : "text");
    json::Object element;
    element.set("content", json::Array{json::Value(std::move(part))});
    element.set("role", "user");
    if (format_ == ApiFormat::Responses) element.set("type", "message");
    return element;
}

bool NativeView::syncResponses(const Origin& origin, const json::Value& forwarded,
                               std::vector<NativeElement>& out) const {
    const auto items = [&](bool withReasoning) {
        for (std::size_t i = origin.first; i < origin.first + origin.count; ++i) {
            const json::Value& item = (*native_)[i];
            if (withReasoning) {
                out.push_back({i});
            } else if (itemType(item) != "reasoning") {
                // An item id is sent only beside the reasoning it came with: the server refuses
                // an item that names reasoning the request leaves out.
                if (item.find("id") == nullptr) {
                    out.push_back({i});
                } else {
                    NativeElement element{i, true, item};
                    element.value.asObject().erase("id");
                    out.push_back(std::move(element));
                }
            }
        }
    };
    const std::string_view role = textOf(forwarded.find("role"));
    if (origin.start) {  // the history up to a compaction, never edited
        if (role != "system") return false;
        items(true);
        return true;
    }
    // The usual cases are told without building the view message again: outputs run to megabytes.
    const json::Value& first = (*native_)[origin.first];
    const std::string_view type = itemType(first);
    const CallKind* kind = outputKind(type);
    if (kind != nullptr) {
        const json::Value* output = first.find("output");
        const json::Value* content = forwarded.find("content");
        if (role == "tool" && output != nullptr && output->isString() && content != nullptr && content->isString() &&
            textOf(forwarded.find("tool_call_id")) == outputCallId(first)) {
            if (content->asString() == output->asString()) {
                out.push_back({origin.first});
            } else {
                NativeElement element{origin.first, true, first};
                element.value.asObject().set("output", content->asString());
                out.push_back(std::move(element));
            }
            return true;
        }
    } else if (isAssistantItem(first)) {
        if (role != "assistant") return false;
        const bool anyReasoning = std::any_of(native_->begin() + static_cast<std::ptrdiff_t>(origin.first),
                                              native_->begin() + static_cast<std::ptrdiff_t>(origin.first + origin.count),
                                              [](const json::Value& item) { return itemType(item) == "reasoning"; });
        const bool kept = forwarded.find("reasoning_content") != nullptr;
        if (kept == anyReasoning) {
            items(true);
            return true;
        }
        // Reasoning goes only as whole items, with its encrypted content.
        if (anyReasoning) {
            items(false);
            return true;
        }
        return false;
    } else {
        // The pruning pass never edits these.
        const bool user = textOf(first.find("role")) == "user";
        if (role != (user ? "user" : "system")) return false;
        out.push_back({origin.first});
        return true;
    }

    // Outputs given as a list of parts: the view message as a whole tells.
    const json::Value was = viewOf(origin);
    if (forwarded == was) {
        items(true);
        return true;
    }
    const json::Value* content = forwarded.find("content");
    if (content == nullptr || !content->isString() || !sameMember(was, forwarded, "tool_call_id") ||
        !kind->textOutput)
        return false;
    NativeElement element{origin.first, true, first};
    element.value.asObject().set("output", content->asString());
    out.push_back(std::move(element));
    return true;
}

bool NativeView::syncMessages(const Origin& origin, const json::Value& forwarded, NativeElement& current) const {
    const auto edit = [&]() -> json::Array& {
        if (!current.changed) {
            current.value = (*native_)[origin.first];
            current.changed = true;
        }
        return current.value.asObject().find("content")->asArray();
    };
    // The usual cases are told without building the view message again.
    const json::Value& message = (*native_)[origin.first];
    const json::Value& blocks = *message.find("content");
    const std::string_view role = textOf(forwarded.find("role"));
    if (origin.block != kNone) {
        const json::Value& block = blocks.asArray()[origin.block];
        const json::Value* output = block.find("content");
        const json::Value* content = forwarded.find("content");
        if (role == "tool" && output != nullptr && output->isString() && content != nullptr && content->isString() &&
            textOf(forwarded.find("tool_call_id")) == textOf(block.find("tool_use_id"))) {
            if (content->asString() != output->asString()) edit()[origin.block].asObject().set("content", content->asString());
            return true;
        }
    } else if (textOf(message.find("role")) == "assistant") {
        if (role != "assistant") return false;
        const bool anyThinking =
            blocks.isArray() && std::any_of(blocks.asArray().begin(), blocks.asArray().end(), isThinking);
        const bool kept = forwarded.find("reasoning_content") != nullptr;
        if (kept == anyThinking) return true;
        if (anyThinking && !origin.thinkingAlone) {
            json::Array& edited = edit();
            edited.erase(std::remove_if(edited.begin(), edited.end(), isThinking), edited.end());
            return true;
        }
        return false;
    } else {
        return role == textOf(message.find("role"));  // the pruning pass never edits these
    }

    // Results given as blocks: the view message as a whole tells.
    const json::Value was = viewOf(origin);
    if (forwarded == was) return true;
    const json::Value* content = forwarded.find("content");
    if (content == nullptr || !content->isString() || !sameMember(was, forwarded, "tool_call_id")) return false;
    json::Object& block = edit()[origin.block].asObject();
    block.set("content", toolResultContent(block.find("content"), content->asString()));
    return true;
}

// A view message of several Messages messages: the history before a compaction, or assistant
// messages a server tool's use and result span. Only whole thinking blocks may have gone.
bool NativeView::syncWhole(const Origin& origin, const json::Value& forwarded, std::vector<NativeElement>& out) const {
    const std::string_view role = textOf(forwarded.find("role"));
    if (role != (origin.start ? "system" : "assistant")) return false;
    const auto first = native_->begin() + static_cast<std::ptrdiff_t>(origin.first);
    const auto last = first + static_cast<std::ptrdiff_t>(origin.count);
    const bool anyThinking = !origin.start && std::any_of(first, last, [](const json::Value& message) {
        const json::Array& blocks = message.find("content")->asArray();
        return std::any_of(blocks.begin(), blocks.end(), isThinking);
    });
    const bool shown = anyThinking;
    const bool kept = forwarded.find("reasoning_content") != nullptr;
    if (kept != shown && (!shown || origin.thinkingAlone)) return false;
    for (std::size_t m = origin.first; m < origin.first + origin.count; ++m) {
        NativeElement element{m};
        const json::Value& content = *(*native_)[m].find("content");
        if (kept != shown && content.isArray() &&
            std::any_of(content.asArray().begin(), content.asArray().end(), isThinking)) {
            element.value = (*native_)[m];
            json::Array& edited = element.value.asObject().find("content")->asArray();
            edited.erase(std::remove_if(edited.begin(), edited.end(), isThinking), edited.end());
            element.changed = true;
        }
        out.push_back(std::move(element));
    }
    return true;
}

std::optional<std::vector<NativeElement>> NativeView::mapBack(std::span<const json::Value> forwarded,
                                                              std::int64_t count, std::span<const json::Value> skeleton,
                                                              bool prefix) const {
    const std::size_t total = origins_.size();
    // Per forwarded message, the view message it stands for; kNone for the summary message.
    std::vector<std::size_t> from;
    from.reserve(forwarded.size());
    if (count <= 0) {
        if (forwarded.size() > total || (!prefix && forwarded.size() != total)) return std::nullopt;
        for (std::size_t i = 0; i < forwarded.size(); ++i) from.push_back(i);
    } else {
        const auto summary = std::find_if(forwarded.begin(), forwarded.end(), isSummaryMessage);
        const auto h = static_cast<std::size_t>(summary - forwarded.begin());
        const auto sumLen = static_cast<std::size_t>(count);
        if (summary == forwarded.end() || sumLen > total || skeleton.size() != total || h > total) return std::nullopt;
        for (std::size_t i = 0; i < h; ++i) from.push_back(i);
        from.push_back(kNone);
        if (h < sumLen) {
            const std::vector<bool> lifted = liftedFromSummary(skeleton, h, sumLen);
            for (std::size_t i = h; i < sumLen; ++i) {
                if (lifted[i]) from.push_back(i);
            }
        }
        for (std::size_t i = std::max(h, sumLen); i < total; ++i) from.push_back(i);
        if (prefix && from.size() >= forwarded.size()) from.resize(forwarded.size());
        if (from.size() != forwarded.size()) return std::nullopt;
    }

    std::vector<NativeElement> out;
    for (std::size_t j = 0; j < forwarded.size(); ++j) {
        if (from[j] == kNone) {
            out.push_back({NativeElement::kNew, true, summaryElement(forwarded[j])});
            continue;
        }
        const Origin& origin = origins_[from[j]];
        if (format_ == ApiFormat::Responses) {
            if (!syncResponses(origin, forwarded[j], out)) return std::nullopt;
            continue;
        }
        if (origin.first == kNone) continue;  // the top-level system stays where it is
        if (origin.start || origin.count > 1) {
            if (!syncWhole(origin, forwarded[j], out)) return std::nullopt;
            continue;
        }
        if (out.empty() || out.back().source != origin.first) {
            out.push_back({origin.first});
            if (origin.extra) {
                // Its results went into the summary: the blocks beside them go on alone.
                NativeElement& alone = out.back();
                alone.value = (*native_)[origin.first];
                json::Array& blocks = alone.value.asObject().find("content")->asArray();
                blocks.erase(std::remove_if(blocks.begin(), blocks.end(), isToolResultBlock), blocks.end());
                alone.changed = true;
            }
        }
        if (!syncMessages(origin, forwarded[j], out.back())) return std::nullopt;
    }
    if (format_ == ApiFormat::Messages) mergeSummary(out);
    return out;
}

// Servers that turn messages into a chat template may refuse two user turns in a row: a
// summary followed by a user message goes in front of that message's blocks instead.
void NativeView::mergeSummary(std::vector<NativeElement>& out) const {
    const auto summary = std::find_if(out.begin(), out.end(),
                                      [](const NativeElement& element) { return element.source == NativeElement::kNew; });
    if (summary == out.end() || summary + 1 == out.end()) return;
    NativeElement& next = *(summary + 1);
    json::Value merged = next.changed ? next.value : (*native_)[next.source];
    if (textOf(merged.find("role")) != "user") return;
    json::Value* content = merged.asObject().find("content");
    json::Array blocks = summary->value.find("content")->asArray();
    if (content->isString()) {
        blocks.push_back(part("text", content->asString()));
    } else {
        for (json::Value& block : content->asArray()) blocks.push_back(std::move(block));
    }
    *content = std::move(blocks);
    next.value = std::move(merged);
    next.changed = true;
    out.erase(summary);
}

}  // namespace zemtra
