/*
 * Keeps header fields in a plain list in the order they were added and finds them by linear
 * search. Lookups, replacement and removal share one comparison that ignores ASCII case, so a name
 * may occur several times in different spellings.
 */
#include "zemtraproxy/base/headers.hpp"

#include <algorithm>

namespace zemtra {

namespace {

// Independent of the locale; bytes outside A to Z, including those above 0x7F, must match exactly.
constexpr char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
    bool found = false;
    // forEachToken cannot be stopped early, so a match is latched and later tokens skip the
    // comparison.
    forEachToken(headers, name, [&](std::string_view t) { found = found || equalsIgnoreCase(t, token); });
    return found;
}

// The view points into the stored field, so it must not outlive a change to the list. An empty
// value looks the same as an absent field; has() tells them apart.
std::string_view Headers::get(std::string_view name) const noexcept {
    for (const auto& [n, v] : fields_) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
}

bool Headers::has(std::string_view name) const noexcept {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (equalsIgnoreCase(n, name)) out.emplace_back(v);
    }
    return out;
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // The field keeps the place of its first occurrence so the order of the others holds.
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    // Searching behind the first match keeps `first` valid through the erase: setting "a" on A, B,
    // a leaves a, B.
    auto rest = std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    fields_.erase(rest, fields_.end());
    // The name is moved only now because both searches above compare against it.
    first->first = std::move(name);
    first->second = std::move(value);
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace zemtra
