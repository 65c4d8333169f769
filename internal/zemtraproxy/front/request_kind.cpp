/*
 * Turns a request's method and path into the record that says how its body and reply are handled,
 * by matching the path's ending against a constant table.
 */
#include "zemtraproxy/front/request_kind.hpp"

#include <array>

namespace zemtra {

namespace {

struct KindRow {
    std::string_view pathEnd;
    RequestKind kind;
};

constexpr std::array<KindRow, 3> kKinds = {{
    {"/chat/completions", {ApiFormat::ChatCompletions, true, &kChatUsage}},
    {"/responses", {ApiFormat::Responses, true, &kResponsesUsage}},
    {"/messages", {ApiFormat::Messages, true, &kMessagesUsage}},
}};

}  // namespace

std::optional<RequestKind> requestKindOf(std::string_view method, std::string_view path) {
    if (method != "POST") return std::nullopt;
    for (const KindRow& row : kKinds) {
        // Only the ending counts: "/v1/messages" matches, "/messages/" does not.
        if (path.ends_with(row.pathEnd)) return row.kind;
    }
    return std::nullopt;
}

}  // namespace zemtra
