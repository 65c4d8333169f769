#pragma once
// The JSON tree: objects with sorted members, numbers kept as their text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zemtra::json {

class Value;

// A number as the exact text that stood in the input, so writing it back reproduces it.
struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
};

using Array = std::vector<Value>;

// Members kept sorted by name in byte order; a name appears once (a repeated name keeps
// the last value). Sorted storage makes the canonical writer a straight walk.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    const Value* find(std::string_view name) const noexcept;
    Value* find(std::string_view name) noexcept;
    // Inserts or replaces.
    Value& set(std::string name, Value value);
    bool erase(std::string_view name);

    // Defined after Value: Clang instantiates them on sight, and needs Value complete.
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    auto begin() const noexcept { return members_.begin(); }
    auto end() const noexcept { return members_.end(); }
    auto begin() noexcept { return members_.begin(); }
    auto end() noexcept { return members_.end(); }

    bool operator==(const Object&) const;

    // For the parser: takes members in input order, then sorts and drops earlier duplicates.
    static Object fromUnsorted(std::vector<Member> members);

private:
    std::vector<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(std::move(n)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    static Value number(std::int64_t n);

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Takes nested lists and objects apart without recursion, so a tree kMaxDepth deep
    // is freed in constant stack space.
    ~Value();

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isNumber() const noexcept { return kind() == Kind::Number; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }

    // Accessors for a known kind; calling the wrong one is a programming error.
    bool asBool() const { return std::get<bool>(v_); }
    const Number& asNumber() const { return std::get<Number>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    std::string& asString() { return std::get<std::string>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Object& asObject() const { return std::get<Object>(v_); }
    Object& asObject() { return std::get<Object>(v_); }

    // Null when this is not an object or lacks the member.
    const Value* find(std::string_view name) const noexcept;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }

// Deepest nesting of lists and objects accepted by parse.
inline constexpr std::size_t kMaxDepth = 10000;

}  // namespace zemtra::json
