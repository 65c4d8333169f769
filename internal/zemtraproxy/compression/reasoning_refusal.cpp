#include "zemtraproxy/compression/reasoning_refusal.hpp"

#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

std::string_view textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? std::string_view(value->asString()) : std::string_view();
}

}  // namespace

bool isReasoningRefusal(ApiFormat format, int status, std::string_view body) {
    if (status != 400 || format == ApiFormat::ChatCompletions) return false;
    json::Value reply;
    if (json::parse(body, reply) || !reply.isObject()) return false;
    const json::Value* error = reply.find("error");
    if (error == nullptr || !error->isObject()) return false;
    const std::string_view message = textOf(error->find("message"));
    if (format == ApiFormat::Messages) {
        return textOf(error->find("type")) == "invalid_request_error" &&
               (message.find("Invalid `signature` in `thinking` block") != std::string_view::npos ||
                message.find("a final `assistant` message must start with a thinking block") != std::string_view::npos);
    }
    return textOf(error->find("code")) == "invalid_encrypted_content" ||
           (message.find("was provided without its required 'reasoning' item") != std::string_view::npos);
}

}  // namespace zemtra
