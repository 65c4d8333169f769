/*
 * Turns the JSON list sent with a page call into checked C++ values. read() fills the object,
 * expectCount() then confirms the number of arguments, and the typed getters come last, because
 * none of them checks its index against the list. A getter tests the JSON kind before taking the
 * value, and a mismatch becomes an error naming the operation, the argument and the kind that came
 * instead.
 */
#include "zemtraproxy/service/call_arguments.hpp"

#include "zemtraproxy/settings/config_json.hpp"

namespace zemtra {

namespace {

const char* kindName(json::Kind kind) {
    switch (kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Number: return "a number";
    case json::Kind::String: return "a text";
    case json::Kind::Array: return "a list";
    case json::Kind::Object: return "an object";
    }
    return "a value";
}

}  // namespace

Error CallArguments::read(std::string_view operation, std::string_view text, CallArguments& out) {
    out.operation_.assign(operation);
    // Cleared before parsing, so a failed read leaves no arguments behind from an earlier use of
    // the same object.
    out.values_.clear();
    // Blank text succeeds with zero values and so passes expectCount(0), while the text "null"
    // parses and is then refused as not being a list.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    json::Value root;
    if (Error error = json::parse(text, root)) {
        return Error(out.operation_ + ": arguments are not valid JSON: " + error.message());
    }
    if (!root.isArray()) {
        return Error(out.operation_ + ": arguments must be a JSON list, not " + kindName(root.kind()));
    }
    out.values_ = std::move(root.asArray());
    return {};
}

Error CallArguments::expectCount(std::size_t count) const {
    if (values_.size() == count) return {};
    return Error(operation_ + " takes " + std::to_string(count) + (count == 1 ? " argument" : " arguments") +
                 ", got " + std::to_string(values_.size()));
}

Error CallArguments::wrongType(std::size_t index, std::string_view want) const {
    return Error(operation_ + ": argument " + std::to_string(index + 1) + " must be " + std::string(want) +
                 ", not " + kindName(values_[index].kind()));
}

Error CallArguments::text(std::size_t index, std::string& out) const {
    if (!values_[index].isString()) return wrongType(index, "a text");
    out = values_[index].asString();
    return {};
}

Error CallArguments::boolean(std::size_t index, bool& out) const {
    if (!values_[index].isBool()) return wrongType(index, "a boolean");
    out = values_[index].asBool();
    return {};
}

Error CallArguments::config(std::size_t index, Config& out) const {
    // Reset first: a null argument, or one of the wrong kind, leaves a default record and not the
    // caller's old values.
    out = Config{};
    const json::Value& value = values_[index];
    if (value.isNull()) return {};
    if (!value.isObject()) return wrongType(index, "a settings record (an object)");
    if (Error error = decodeConfigValue(value, out)) {
        return Error(operation_ + ": argument " + std::to_string(index + 1) + ": " + error.message());
    }
    return {};
}

}  // namespace zemtra
