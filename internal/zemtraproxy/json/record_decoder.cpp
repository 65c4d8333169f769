#include "zemtraproxy/json/record_decoder.hpp"

#include <algorithm>
#include <charconv>

#include "zemtraproxy/json/canonical_writer.hpp"

namespace zemtra::json {

namespace {

const char* kindName(Kind kind) noexcept {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

// The member worth decoding, or null: absent and null both leave the field alone.
const Value* presentMember(const Object* root, std::string_view name) noexcept {
    const Value* member = root != nullptr ? root->find(name) : nullptr;
    return member != nullptr && !member->isNull() ? member : nullptr;
}

std::string wrongType(const Value& found, std::string_view member, std::string_view want) {
    std::string message = "json: cannot decode ";
    message += kindName(found.kind());
    if (found.isNumber()) {
        message += ' ';
        message += found.asNumber().text;
    }
    message += " into ";
    writeString(member, message);
    message += " (want ";
    message.append(want);
    message += ')';
    return message;
}

// An integer literal (no fraction or exponent) that fits in signed 64 bits.
std::optional<std::int64_t> exactInteger(const std::string& text) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

}  // namespace

RecordDecoder::RecordDecoder(const Value& root) {
    if (root.isObject())
        root_ = &root.asObject();
    else
        error_ = Error(std::string("json: cannot decode ") + kindName(root.kind()) + " into a record");
}

void RecordDecoder::text(std::string_view name, std::string& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    if (member->isString())
        out = member->asString();
    else if (!error_)
        error_ = Error(wrongType(*member, name, "string"));
}

void RecordDecoder::integer(std::string_view name, std::int64_t& out) {
    std::optional<std::int64_t> value;
    integer(name, value);
    if (value) out = *value;
}

void RecordDecoder::integer(std::string_view name, std::optional<std::int64_t>& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    std::optional<std::int64_t> n;
    if (member->isNumber()) n = exactInteger(member->asNumber().text);
    if (n)
        out = n;
    else if (!error_)
        error_ = Error(wrongType(*member, name, "integer"));
}

void RecordDecoder::boolean(std::string_view name, std::optional<bool>& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    if (member->isBool())
        out = member->asBool();
    else if (!error_)
        error_ = Error(wrongType(*member, name, "boolean"));
}

void RecordDecoder::textMap(std::string_view name, std::map<std::string, std::string>& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    if (!member->isObject()) {
        if (!error_) error_ = Error(wrongType(*member, name, "object"));
        return;
    }
    for (const auto& [key, value] : member->asObject()) {
        if (value.isString()) {
            out.insert_or_assign(key, value.asString());
        } else if (!value.isNull() && !error_) {
            std::string path(name);
            path += '.';
            path += key;
            error_ = Error(wrongType(value, path, "string"));
        }
    }
}

void RecordDecoder::record(std::string_view name, const Value*& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    if (member->isObject())
        out = member;
    else if (!error_)
        error_ = Error(wrongType(*member, name, "object"));
}

void RecordDecoder::records(std::string_view name, std::vector<const Value*>& out) {
    const Value* member = presentMember(root_, name);
    if (member == nullptr) return;
    // Checked whole before anything is added, so a bad entry leaves out untouched.
    const Value* wrong = member->isArray() ? nullptr : member;
    if (wrong == nullptr) {
        const Array& entries = member->asArray();
        const auto bad = std::find_if(entries.begin(), entries.end(),
                                      [](const Value& entry) { return !entry.isObject() && !entry.isNull(); });
        if (bad != entries.end()) wrong = &*bad;
    }
    if (wrong != nullptr) {
        if (!error_) error_ = Error(wrongType(*wrong, name, "array of objects"));
        return;
    }
    for (const Value& entry : member->asArray()) out.push_back(&entry);
}

}  // namespace zemtra::json
