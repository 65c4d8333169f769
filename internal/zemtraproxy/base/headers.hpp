#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemtra {

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;
// Without leading blanks and trailing blanks or line ends.
std::string_view trimBlanks(std::string_view s) noexcept;

// An ordered list of HTTP header fields; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, or empty when absent.
    std::string_view get(std::string_view name) const noexcept;
    bool has(std::string_view name) const noexcept;
    std::vector<std::string_view> values(std::string_view name) const;

    void add(std::string name, std::string value);
    void set(std::string name, std::string value);  // replaces every field of that name
    void remove(std::string_view name);

    bool empty() const noexcept { return fields_.empty(); }
    std::size_t size() const noexcept { return fields_.size(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// Calls f with each comma-separated token of every value of the field, blanks trimmed.
template <class F>
void forEachToken(const Headers& headers, std::string_view name, F&& f) {
    for (std::string_view value : headers.values(name)) {
        while (!value.empty()) {
            const auto comma = value.find(',');
            f(trimBlanks(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
}

// Whether a comma-separated field names the token, in any letter case.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token);

}  // namespace zemtra
