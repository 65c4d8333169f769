#pragma once
// The request formats the proxy compresses and counts usage for; a request's plan tells
// which one it is in.

#include <string_view>

namespace zemtra {

enum class ApiFormat { ChatCompletions, Responses, Messages };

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
