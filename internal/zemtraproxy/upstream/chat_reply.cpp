/*
 * Decodes a chat-completion body, checks each choice in turn and keeps the first one's trimmed
 * text, or its reasoning when that is blank.
 */
#include "zemtraproxy/upstream/chat_reply.hpp"

#include <vector>

#include "zemtraproxy/base/text_cuts.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

Error readChatReply(std::string_view body, ChatReply& out) {
    json::Value root;
    if (Error error = json::parse(body, root)) return error;
    // Reset only after parsing, so unparsable JSON leaves `out` untouched; a body of null gives
    // zero choices and no error.
    out = {};
    if (root.isNull()) return {};

    json::RecordDecoder reply(root);
    std::vector<const json::Value*> choices;
    reply.records("choices", choices);
    if (reply.error()) return reply.error();

    std::string content, reasoning;
    for (const json::Value* choice : choices) {
        std::string choiceContent, choiceReasoning;
        if (!choice->isNull()) {
            json::RecordDecoder fields(*choice);
            const json::Value* message = nullptr;
            fields.record("message", message);
            if (fields.error()) return fields.error();
            if (message != nullptr) {
                json::RecordDecoder text(*message);
                text.text("content", choiceContent);
                text.text("reasoning_content", choiceReasoning);
                if (text.error()) return text.error();
            }
        }
        // A null choice counts too: if the first is null and the second has content, choices is 2
        // and the text stays empty.
        if (out.choices++ == 0) {
            content = std::move(choiceContent);
            reasoning = std::move(choiceReasoning);
        }
    }
    out.text = trimSpace(content);
    // Tested after trimming, so content of only white space also gives way to the reasoning.
    if (out.text.empty()) out.text = trimSpace(reasoning);
    return {};
}

}  // namespace zemtra
