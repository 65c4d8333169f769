#include "zemtraproxy/json/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zemtra::json {

// ---------------------------------------------------------------------------
// Object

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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Parsing

namespace {

namespace bj = boost::json;

// Builds the tree from parser events. Finished values wait on one flat stack until their
// container closes; the container then takes exactly its own elements in one allocation.
class TreeBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // `parsed` is the text the parser reads; `original`, of the same length, is what the
    // caller gave when that text is a mended copy (see mendForParser).
    TreeBuilder(std::size_t inputSize, const char* parsed, const char* original)
        : parsed_(parsed), original_(original), size_(inputSize) {
        // A rough guess that avoids most regrowth for typical request bodies.
        values_.reserve(std::min<std::size_t>(inputSize / 16 + 16, 4096));
        keys_.reserve(64);
    }

    Value take() { return std::move(values_.back()); }
    std::size_t finished() const noexcept { return values_.size(); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        Array array;
        array.reserve(n);
        auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
        std::move(first, values_.end(), std::back_inserter(array));
        values_.erase(first, values_.end());
        values_.emplace_back(std::move(array));
        return true;
    }

    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t n, bj::error_code&) {
        std::vector<Object::Member> members;
        members.reserve(n);
        auto firstValue = values_.end() - static_cast<std::ptrdiff_t>(n);
        auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(n);
        for (std::size_t i = 0; i < n; ++i)
            members.emplace_back(std::move(firstKey[i]), std::move(firstValue[i]));
        values_.erase(firstValue, values_.end());
        keys_.erase(firstKey, keys_.end());
        values_.emplace_back(Object::fromUnsorted(std::move(members)));
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        values_.emplace_back(finishText(s));
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        keys_.push_back(finishText(s));
        return true;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        s = fromOriginal(s);
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
    bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }

    bool on_bool(bool b, bj::error_code&) {
        values_.emplace_back(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        values_.emplace_back(nullptr);
        return true;
    }

    // Comments are disabled in the options; these only satisfy the handler interface.
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    std::string finishText(bj::string_view last) {
        if (pending_.empty()) return std::string(last.data(), last.size());
        pending_.append(last.data(), last.size());
        std::string text = std::move(pending_);
        pending_.clear();
        return text;
    }

    // Number texts are views into the parsed text; a mended exponent is read back from
    // the original at the same place.
    bj::string_view fromOriginal(bj::string_view s) const noexcept {
        if (parsed_ == original_ || s.data() < parsed_ || s.data() + s.size() > parsed_ + size_) return s;
        return {original_ + (s.data() - parsed_), s.size()};
    }

    bool number(bj::string_view last) {
        values_.emplace_back(Number{finishText(fromOriginal(last))});
        return true;
    }

    std::vector<Value> values_;
    std::vector<std::string> keys_;
    std::string pending_;  // pieces of a string, key or number split across events
    const char* parsed_;
    const char* original_;
    std::size_t size_;
};

bool isHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "backslash u" escape of four hex digits at p, or -1.
int escapedUnit(std::string_view text, std::size_t p) noexcept {
    if (p + 6 > text.size() || text[p] != '\\' || text[p + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
        const char c = text[i];
        if (!isHex(c)) return -1;
        unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

// Boost.JSON 1.81 refuses two things that clients really send: a lone UTF-16 surrogate
// escape (a JavaScript string cut inside an emoji) and an exponent beyond 32 bits. The copy
// has each lone surrogate escape replaced by the escape of U+FFFD and each exponent's digits
// by zeros, both keeping every byte in its place, so that numbers can be read back from the
// original. Empty when there is nothing to mend. Called only after a failed parse.
std::optional<std::string> mendForParser(std::string_view text) {
    std::optional<std::string> copy;
    const auto mutableCopy = [&]() -> std::string& {
        if (!copy) copy.emplace(text);
        return *copy;
    };
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
            } else if (c == '\\') {
                const int unit = escapedUnit(text, i);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int next = escapedUnit(text, i + 6);
                    if (next >= 0xDC00 && next <= 0xDFFF) {
                        i += 11;  // a whole pair
                        continue;
                    }
                }
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    mutableCopy().replace(i, 6, "\\ufffd");
                    i += 5;
                } else {
                    ++i;  // the escaped character, or the u of an ordinary escape
                }
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if ((c == 'e' || c == 'E') && i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') {
            std::size_t d = i + 1;
            if (d < text.size() && (text[d] == '+' || text[d] == '-')) ++d;
            for (; d < text.size() && text[d] >= '0' && text[d] <= '9'; ++d) {
                if (text[d] != '0') mutableCopy()[d] = '0';
            }
            i = d - 1;
        }
    }
    return copy;
}

Error parseText(std::string_view text, const char* original, Value& out) {
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = true;

    const char* data = text.data() != nullptr ? text.data() : "";
    try {
        bj::basic_parser<TreeBuilder> parser(options, text.size(), data, original != nullptr ? original : data);
        bj::error_code ec;
        const std::size_t used = parser.write_some(false, data, text.size(), ec);
        if (ec) {
            if (ec == bj::error::incomplete)
                return Error(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                                 ? "json: empty input"
                                 : "json: unexpected end of input");
            if (ec == bj::error::too_deep)
                return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            return Error("json: " + ec.message());
        }
        if (used != text.size())
            return Error("json: unexpected data after the value at byte " + std::to_string(used));
        if (parser.handler().finished() != 1) return Error("json: no value");
        out = parser.handler().take();
        return {};
    } catch (const std::exception& e) {
        return Error(std::string("json: ") + e.what());
    }
}

}  // namespace

Error parse(std::string_view text, Value& out) {
    Error error = parseText(text, nullptr, out);
    if (!error) return error;
    // Valid bodies never get here, so the mending pass costs nothing on them.
    const std::optional<std::string> mended = mendForParser(text);
    if (!mended) return error;
    return parseText(*mended, text.data(), out);
}

// ---------------------------------------------------------------------------
// Canonical writing

namespace {

// What a byte needs when written inside a string.
enum : std::uint8_t { kPlain = 0, kEscape = 1, kNonAscii = 2 };

constexpr std::array<std::uint8_t, 256> makeByteClass() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = kEscape;
    table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = kEscape;
    for (int c = 0x80; c < 0x100; ++c) table[c] = kNonAscii;
    return table;
}
constexpr auto kByteClass = makeByteClass();

// Bit 7 of a byte is set in the result when that byte is not kPlain. Bits above the first
// flagged byte may be spurious (borrows), so only the lowest one is meaningful.
constexpr std::uint64_t attentionMask(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high = 0x8080808080808080u;
    auto zeroByte = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
    auto equalByte = [&](unsigned char c) { return zeroByte(w ^ (ones * c)); };
    const std::uint64_t control = (w - ones * 0x20) & ~w & high;
    return (w & high) | control | equalByte('"') | equalByte('\\') | equalByte('<') |
           equalByte('>') | equalByte('&');
}

// The first byte at or after p that is not kPlain, sixteen or eight bytes at a time where
// possible: canonical writing and sizing spend most of their time here.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    // A signed compare below 0x20 flags control bytes and every byte from 0x80 at once.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i ampersand = _mm_set1_epi8('&');
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i flagged = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(w, space), _mm_cmpeq_epi8(w, quote)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, backslash), _mm_cmpeq_epi8(w, less)),
                         _mm_or_si128(_mm_cmpeq_epi8(w, greater), _mm_cmpeq_epi8(w, ampersand))));
        if (const int mask = _mm_movemask_epi8(flagged)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (const std::uint64_t mask = attentionMask(w)) return p + std::countr_zero(mask) / 8;
            p += 8;
        }
    }
    while (p < end && kByteClass[*p] == kPlain) ++p;
    return p;
}

constexpr bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the well-formed (shortest form, scalar value) UTF-8 sequence at p, or 0.
std::size_t validSequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
        return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF
        return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
    }
    return 0;
}

// Where canonical output goes: the bytes themselves, or only their count.
struct CountingSink {
    std::size_t size = 0;
    void append(const char*, std::size_t n) noexcept { size += n; }
    void append(const std::string& s) noexcept { size += s.size(); }
    void push_back(char) noexcept { ++size; }
};

// The escape for an ASCII byte of class kEscape.
template <class Sink>
void appendEscape(unsigned char c, Sink& out) {
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\\': out.append("\\\\", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\f': out.append("\\f", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\r': out.append("\\r", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '<': out.append("\\u003c", 6); return;
        case '>': out.append("\\u003e", 6); return;
        case '&': out.append("\\u0026", 6); return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, 6);
        }
    }
}

template <class Sink>
void writeStringTo(std::string_view text, Sink& out);

template <class Sink>
void writeScalar(const Value& value, Sink& out) {
    switch (value.kind()) {
        case Kind::Null: out.append("null", 4); break;
        case Kind::Bool: value.asBool() ? out.append("true", 4) : out.append("false", 5); break;
        case Kind::Number: out.append(value.asNumber().text); break;
        case Kind::String: writeStringTo(value.asString(), out); break;
        case Kind::Array:
        case Kind::Object: break;  // containers are walked by writeCanonical
    }
}

// One open container during the walk; the tree can be kMaxDepth deep, so no recursion.
struct OpenContainer {
    const Array* array = nullptr;
    const Object* object = nullptr;
    Array::const_iterator nextElement;
    decltype(std::declval<const Object&>().begin()) nextMember;
    bool first = true;
};

template <class Sink>
void writeStringTo(std::string_view text, Sink& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const auto* run = p;  // start of bytes not yet copied
    out.push_back('"');
    while ((p = skipPlain(p, end)) != end) {
        if (kByteClass[*p] == kNonAscii) {
            const std::size_t len = validSequenceLength(p, end);
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            const bool separator = len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
            if (len != 0 && !separator) {
                p += len;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            if (separator) {
                out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                p += 3;
            } else {
                out.append("\\ufffd", 6);
                ++p;
            }
            run = p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        appendEscape(*p, out);
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

// Roughly the canonical size (escapes not counted): growing a multi-megabyte output by
// doubling costs several times more than writing it into room reserved up front.
std::size_t sizeHint(const Value& root) {
    std::size_t size = 0;
    std::vector<const Value*> containers;
    auto count = [&](const Value& v) {
        switch (v.kind()) {
            case Kind::Null:
            case Kind::Bool: size += 5; break;
            case Kind::Number: size += v.asNumber().text.size(); break;
            case Kind::String: size += v.asString().size() + 2; break;
            case Kind::Array:
            case Kind::Object: containers.push_back(&v); break;
        }
    };
    count(root);
    while (!containers.empty()) {
        const Value* v = containers.back();
        containers.pop_back();
        if (v->isArray()) {
            size += 2 + v->asArray().size();
            for (const Value& child : v->asArray()) count(child);
        } else {
            size += 2 + v->asObject().size();
            for (const auto& [name, child] : v->asObject()) {
                size += name.size() + 3;
                count(child);
            }
        }
    }
    return size;
}

template <class Sink>
void writeCanonicalTo(const Value& value, Sink& out) {
    std::vector<OpenContainer> open;
    auto enter = [&](const Value& v) {
        if (v.isArray()) {
            out.push_back('[');
            OpenContainer c;
            c.array = &v.asArray();
            c.nextElement = c.array->begin();
            open.push_back(c);
        } else if (v.isObject()) {
            out.push_back('{');
            OpenContainer c;
            c.object = &v.asObject();
            c.nextMember = c.object->begin();
            open.push_back(c);
        } else {
            writeScalar(v, out);
        }
    };

    enter(value);
    while (!open.empty()) {
        OpenContainer& top = open.back();
        const Value* next = nullptr;
        if (top.array != nullptr) {
            if (top.nextElement == top.array->end()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            next = &*top.nextElement++;
        } else {
            if (top.nextMember == top.object->end()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            writeStringTo(top.nextMember->first, out);
            out.push_back(':');
            next = &top.nextMember->second;
            ++top.nextMember;
        }
        top.first = false;
        enter(*next);  // may grow `open`; `top` is not used after this
    }
}

}  // namespace

void writeString(std::string_view text, std::string& out) { writeStringTo(text, out); }

void writeCanonical(const Value& value, std::string& out) {
    if (value.isArray() || value.isObject()) {
        const std::size_t hint = sizeHint(value);
        out.reserve(out.size() + hint + hint / 16);
    }
    writeCanonicalTo(value, out);
}

std::size_t canonicalSize(const Value& value) {
    CountingSink sink;
    writeCanonicalTo(value, sink);
    return sink.size;
}

std::string toCanonical(const Value& value) {
    std::string out;
    writeCanonical(value, out);
    return out;
}

// ---------------------------------------------------------------------------
// RecordDecoder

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
    bool fits = member->isArray();
    const Value* wrong = member;
    if (fits) {
        for (const Value& entry : member->asArray()) {
            if (!entry.isObject() && !entry.isNull()) {
                fits = false;
                wrong = &entry;
                break;
            }
        }
    }
    if (!fits) {
        if (!error_) error_ = Error(wrongType(*wrong, name, "array of objects"));
        return;
    }
    for (const Value& entry : member->asArray()) out.push_back(&entry);
}

}  // namespace zemtra::json
