#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/json/value.hpp"

namespace zemtra::json {

// Reads named members of a JSON object into a record. A member that is absent or null is
// left alone; one of the wrong type is skipped and its error kept (the first one wins),
// while the other members are still taken.
class RecordDecoder {
public:
    // A root that is not an object is an error and yields nothing.
    explicit RecordDecoder(const Value& root);

    void text(std::string_view name, std::string& out);
    void integer(std::string_view name, std::int64_t& out);
    void integer(std::string_view name, std::optional<std::int64_t>& out);
    void boolean(std::string_view name, std::optional<bool>& out);
    // Adds the object's entries to out, replacing entries of the same name.
    void textMap(std::string_view name, std::map<std::string, std::string>& out);
    // A member that is itself a record; out stays null when it is absent or null.
    void record(std::string_view name, const Value*& out);
    // A list of records: each entry of the array, an object or null, is added to out.
    void records(std::string_view name, std::vector<const Value*>& out);

    const Error& error() const noexcept { return error_; }

private:
    const Object* root_ = nullptr;
    Error error_;
};

}  // namespace zemtra::json
