#pragma once
// The request formats the proxy compresses and counts usage for, told apart by the path.

#include <optional>
#include <string_view>

namespace zemtra {

enum class ApiFormat { ChatCompletions, Responses, Messages };

// The format of a POST whose path (as sent, without the query) ends in a known endpoint;
// nothing for any other request, which goes through untouched.
inline std::optional<ApiFormat> apiFormatOf(std::string_view method, std::string_view path) {
    if (method != "POST") return std::nullopt;
    if (path.ends_with("/chat/completions")) return ApiFormat::ChatCompletions;
    if (path.ends_with("/responses")) return ApiFormat::Responses;
    if (path.ends_with("/messages")) return ApiFormat::Messages;
    return std::nullopt;
}

// How the log lines name the format.
inline std::string_view formatName(ApiFormat format) {
    switch (format) {
        case ApiFormat::ChatCompletions: return "chat";
        case ApiFormat::Responses: return "responses";
        case ApiFormat::Messages: return "messages";
    }
    return "chat";
}

}  // namespace zemtra
