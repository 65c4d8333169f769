#include "zemtraproxy/json/canonical_writer.hpp"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zemtraproxy/base/byte_words.hpp"
#include "zemtraproxy/base/utf8.hpp"

namespace zemtra::json {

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
    using namespace words;
    return (w & kHigh) | flagBytesBelow(w, 0x20) | flagBytes(w, '"') | flagBytes(w, '\\') | flagBytes(w, '<') |
           flagBytes(w, '>') | flagBytes(w, '&');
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
            if (const std::uint64_t mask = attentionMask(words::load(p))) return p + std::countr_zero(mask) / 8;
            p += 8;
        }
    }
    while (p < end && kByteClass[*p] == kPlain) ++p;
    return p;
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
            const std::size_t len =
                utf8::decodeFront({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)}).size;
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

}  // namespace zemtra::json
