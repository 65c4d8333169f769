#pragma once
// A request in the Responses or Messages format seen as a chat message list, so that the chat
// stage's pruning, summaries and stable prefix run on it as they are; what they forward is
// written back onto the native items. Every view message stands for whole native items (a
// Messages tool result for its block), so a split of the view never parts a call from its
// output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zemtraproxy/compression/api_format.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

// One element of the native list to forward: a client element, as sent or changed, or new.
struct NativeElement {
    static constexpr std::size_t kNew = static_cast<std::size_t>(-1);
    std::size_t source = kNew;  // index in the client's list
    bool changed = false;       // `value` holds what goes instead of the client's bytes
    json::Value value;
};

class NativeView {
public:
    // The view of a request body (its "input" or "messages" list). Nothing for a request that
    // relies on state kept by the server (previous_response_id, conversation), or holds an item
    // or block whose pairing rules the view does not know: such requests go through untouched.
    //
    // The view shows all reasoning, so the view of a message never changes as the conversation
    // grows (the stable prefix tells client edits by it); the reasoning of the turn in progress
    // stays in the request, as keepTurnReasoning puts it back after pruning. A forwarded view
    // message without its reasoning_content maps back without its reasoning.
    static std::optional<NativeView> read(ApiFormat format, const json::Value& root);

    // The name of the native list in the body.
    static const char* listName(ApiFormat format) { return format == ApiFormat::Responses ? "input" : "messages"; }

    ApiFormat format() const { return format_; }
    json::Array& chat() { return chat_; }
    // Puts back the reasoning the pruning pass took from the turn's last calls, which the format
    // requires, and takes it out of the edits and their counts. The view itself shows all
    // reasoning, so that it stays the same as the conversation grows.
    void keepTurnReasoning(std::vector<MessageEdit>& edits, PruneCounts& counts);
    // Per view message, whether it holds reasoning a server signed (thinking with a signature,
    // redacted thinking, reasoning with encrypted content), which a server may bind to all that
    // stands before it in the request; a message of thinking alone, which cannot go without it,
    // does not count.
    std::vector<bool> signedReasoning() const;
    // Whether the request's last message is the person's turn (not tool results).
    bool endsWithPersonTurn() const;

    // Each view message's role and whether its content is a list: what the summary's lifting
    // rule reads, kept before the stage moves the view's messages.
    json::Array skeleton() const;

    // The native list for a forwarded view list: the view as read (count 0), or head, summary
    // message, lifted messages and the rest (count > 0, the messages the summary stands for).
    // Nothing when the forwarded list is not one the view can map.
    std::optional<std::vector<NativeElement>> mapBack(std::span<const json::Value> forwarded, std::int64_t count,
                                                      std::span<const json::Value> skeleton,
                                                      bool prefix = false) const;

    // The native elements a forwarded conversation up to some message stands for, for a summary
    // request that goes on from it; nothing when it is not one the view can map.
    std::optional<json::Array> nativeConversation(std::span<const json::Value> conversation,
                                                  std::span<const json::Value> skeleton) const;

private:
    struct Origin {
        std::size_t first = 0;  // Responses: first item; Messages: the first message (kNone: top-level system)
        std::size_t count = 0;  // items or messages in the group
        std::size_t block = kNone;  // Messages: the tool_result block
        bool extra = false;         // Messages: the blocks beside the message's tool results
        bool turnReasoning = false;  // reasoning the format needs kept (the turn's last calls): it stays
        bool start = false;          // the history up to a compaction, kept as it is
        bool signedReasoning = false;  // holds reasoning a server signed
        bool thinkingAlone = false;    // Messages: a message of thinking alone, which keeps it
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    NativeView(ApiFormat format, const json::Array& native) : format_(format), native_(&native) {}
    bool readResponses();
    bool readMessages(const json::Value& root);
    json::Value viewOf(const Origin& origin) const;
    json::Value summaryElement(const json::Value& summary) const;
    void mergeSummary(std::vector<NativeElement>& out) const;
    bool syncResponses(const Origin& origin, const json::Value& forwarded, std::vector<NativeElement>& out) const;
    bool syncMessages(const Origin& origin, const json::Value& forwarded, NativeElement& current) const;
    bool syncWhole(const Origin& origin, const json::Value& forwarded, std::vector<NativeElement>& out) const;

    ApiFormat format_;
    const json::Array* native_;
    const json::Value* system_ = nullptr;  // Messages: the top-level system
    json::Array chat_;
    std::vector<Origin> origins_;
};

}  // namespace zemtra
