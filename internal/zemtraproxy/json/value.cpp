#include "zemtraproxy/json/value.hpp"

#include <algorithm>

namespace zemtra::json {

namespace {

struct NameLess {
    bool operator()(const Object::Member& m, std::string_view name) const noexcept {
        return std::string_view(m.first) < name;
    }
};

}  // namespace

const Value* Object::find(std::string_view name) const noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
    return it != members_.end() && it->first == name ? &it->second : nullptr;
}

Value* Object::find(std::string_view name) noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
    return it != members_.end() && it->first == name ? &it->second : nullptr;
}

Value& Object::set(std::string name, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
    if (it != members_.end() && it->first == name) {
        it->second = std::move(value);
        return it->second;
    }
    return members_.emplace(it, std::move(name), std::move(value))->second;
}

bool Object::erase(std::string_view name) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
    if (it == members_.end() || it->first != name) return false;
    members_.erase(it);
    return true;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Object Object::fromUnsorted(std::vector<Member> members) {
    Object result;
    // Bodies written by programs usually arrive sorted already; skip the sort then.
    const bool strictlySorted = std::adjacent_find(members.begin(), members.end(),
                                                   [](const Member& a, const Member& b) {
                                                       return !(a.first < b.first);
                                                   }) == members.end();
    if (!strictlySorted) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
        // Within a run of equal names the stable sort kept input order: keep the run's last.
        auto out = members.begin();
        for (auto it = members.begin(); it != members.end();) {
            auto last = it;
            while (last + 1 != members.end() && (last + 1)->first == it->first) ++last;
            if (out != last) *out = std::move(*last);
            ++out;
            it = last + 1;
        }
        members.erase(out, members.end());
    }
    result.members_ = std::move(members);
    return result;
}

// Value

namespace {

bool isNonEmptyContainer(const Value& v) noexcept {
    return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

bool holdsNested(const Value& v) noexcept {
    if (v.isArray()) return std::any_of(v.asArray().begin(), v.asArray().end(), isNonEmptyContainer);
    if (v.isObject())
        return std::any_of(v.asObject().begin(), v.asObject().end(),
                           [](const Object::Member& m) { return isNonEmptyContainer(m.second); });
    return false;
}

// Levels freed by plain recursion before the rest of a deep tree is parked in a list.
constexpr int kReleaseDepth = 32;

// Frees every nested container under v, deepest first, so that v ends up holding only
// flat values. Containers below the depth budget go to `deferred` to be freed later.
void releaseNested(Value& v, int budget, std::vector<Value>& deferred) {
    auto release = [&](Value& child) {
        if (!isNonEmptyContainer(child)) return;
        if (budget == 0) {
            deferred.push_back(std::move(child));
            return;
        }
        releaseNested(child, budget - 1, deferred);
        child = Value();  // holds only flat values now, so this does not recurse
    };
    if (v.isArray()) {
        for (Value& child : v.asArray()) release(child);
    } else if (v.isObject()) {
        for (auto& member : v.asObject()) release(member.second);
    }
}

}  // namespace

Value::~Value() {
    // Scalars and flat containers (the bulk of every tree) end here; the variant frees them.
    if (!holdsNested(*this)) return;
    std::vector<Value> deferred;
    releaseNested(*this, kReleaseDepth, deferred);
    while (!deferred.empty()) {
        Value next = std::move(deferred.back());
        deferred.pop_back();
        releaseNested(next, kReleaseDepth, deferred);
    }
}

Value Value::number(std::int64_t n) { return Value(Number{std::to_string(n)}); }

const Value* Value::find(std::string_view name) const noexcept {
    return isObject() ? asObject().find(name) : nullptr;
}

}  // namespace zemtra::json
