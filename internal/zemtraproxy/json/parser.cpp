#include "zemtraproxy/json/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zemtraproxy/base/byte_words.hpp"

namespace zemtra::json {

namespace {

// Our own reader rather than a general library's: request bodies are mostly long strings
// full of escapes (tool outputs, code), which it scans sixteen bytes at a time, and clients
// really send two things a strict reader refuses. A lone UTF-16 surrogate escape (a
// JavaScript string cut inside an emoji) reads as U+FFFD; a number's text is kept whatever
// its size, so an exponent beyond 32 bits is only text too.

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte at or after p that ends a plain run inside a string: a quote, a backslash
// or a control byte (which JSON does not allow unescaped). Bytes from 0x80 are plain: text
// that is not UTF-8 is kept as given and mended only when written.
const char* skipStringRun(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // An unsigned w <= 0x1F is a byte whose unsigned maximum with 0x1F is 0x1F.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(w, lastControl), lastControl);
        const __m128i flagged =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
        if (const int mask = _mm_movemask_epi8(flagged)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            const std::uint64_t w = words::load(p);
            const std::uint64_t mask =
                words::flagBytesBelow(w, 0x20) | words::flagBytes(w, '"') | words::flagBytes(w, '\\');
            if (mask != 0) return p + std::countr_zero(mask) / 8;
            p += 8;
        }
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 2);
    } else if (code < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 4);
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

class Reader {
public:
    explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
        // A rough guess that avoids most regrowth for typical request bodies.
        values_.reserve(std::min<std::size_t>(text.size() / 16 + 16, 4096));
    }

    Error read(Value& out) {
        skipSpace();
        if (p_ == end_) return Error("json: empty input");
        // A loop over what is expected next rather than recursion: nesting can be kMaxDepth
        // deep.
        Next next = Next::Value;
        while (next != Next::Done) {
            Error error;
            switch (next) {
                case Next::Value: error = readValue(next); break;
                case Next::Member: error = readName(next); break;
                case Next::AfterValue: error = readAfterValue(next); break;
                case Next::Done: break;
            }
            if (error) return error;
        }
        if (p_ != end_) return Error("json: unexpected data after the value at byte " + std::to_string(p_ - begin_));
        out = std::move(values_.back());
        return {};
    }

private:
    enum class Next { Value, Member, AfterValue, Done };

    // A container being read: where its elements (and, for an object, names) start on the
    // flat stacks. Finished values wait there until their container closes and takes exactly
    // its own in one allocation.
    struct Open {
        bool object;
        std::size_t firstValue;
        std::size_t firstKey;
    };

    static Error syntaxError() { return Error("json: syntax error"); }
    static Error endOfInput() { return Error("json: unexpected end of input"); }

    void skipSpace() noexcept {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    // A value at p_: a scalar goes onto the value stack; a container is opened, and an empty
    // one closed at once.
    Error readValue(Next& next) {
        skipSpace();
        if (p_ == end_) return endOfInput();
        next = Next::AfterValue;
        switch (*p_) {
            case '{':
            case '[': {
                const bool object = *p_ == '{';
                if (open_.size() == kMaxDepth)
                    return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
                ++p_;
                open_.push_back({object, values_.size(), keys_.size()});
                skipSpace();
                if (p_ == end_) return endOfInput();
                if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    close();
                } else {
                    next = object ? Next::Member : Next::Value;
                }
                return {};
            }
            case '"': {
                std::string text;
                if (Error error = readString(text)) return error;
                values_.emplace_back(std::move(text));
                return {};
            }
            case 't': return readLiteral("true", Value(true));
            case 'f': return readLiteral("false", Value(false));
            case 'n': return readLiteral("null", Value(nullptr));
            default:
                if (*p_ == '-' || isDigit(*p_)) return readNumber();
                return syntaxError();
        }
    }

    // A member's name and its colon.
    Error readName(Next& next) {
        skipSpace();
        if (p_ == end_) return endOfInput();
        if (*p_ != '"') return syntaxError();
        std::string name;
        if (Error error = readString(name)) return error;
        keys_.push_back(std::move(name));
        skipSpace();
        if (p_ == end_) return endOfInput();
        if (*p_ != ':') return syntaxError();
        ++p_;
        next = Next::Value;
        return {};
    }

    // After a value: the end of the text, the next element or member, or a container's end.
    Error readAfterValue(Next& next) {
        skipSpace();
        if (open_.empty()) {
            next = Next::Done;
            return {};
        }
        if (p_ == end_) return endOfInput();
        const bool object = open_.back().object;
        if (*p_ == ',') {
            ++p_;
            next = object ? Next::Member : Next::Value;
        } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            close();
        } else {
            return syntaxError();
        }
        return {};
    }

    void close() {
        const Open top = open_.back();
        open_.pop_back();
        const auto first = values_.begin() + static_cast<std::ptrdiff_t>(top.firstValue);
        if (!top.object) {
            Array array;
            array.reserve(static_cast<std::size_t>(values_.end() - first));
            std::move(first, values_.end(), std::back_inserter(array));
            values_.erase(first, values_.end());
            values_.emplace_back(std::move(array));
            return;
        }
        const auto firstKey = keys_.begin() + static_cast<std::ptrdiff_t>(top.firstKey);
        std::vector<Object::Member> members;
        members.reserve(static_cast<std::size_t>(values_.end() - first));
        auto key = firstKey;
        for (auto value = first; value != values_.end(); ++key, ++value)
            members.emplace_back(std::move(*key), std::move(*value));
        values_.erase(first, values_.end());
        keys_.erase(firstKey, keys_.end());
        values_.emplace_back(Object::fromUnsorted(std::move(members)));
    }

    Error readLiteral(std::string_view word, Value value) {
        const std::size_t available = std::min(word.size(), static_cast<std::size_t>(end_ - p_));
        if (std::string_view(p_, available) != word.substr(0, available)) return syntaxError();
        if (available < word.size()) return endOfInput();
        p_ += word.size();
        values_.push_back(std::move(value));
        return {};
    }

    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?, kept as its text.
    Error readNumber() {
        const char* const start = p_;
        const auto digits = [&]() -> Error {
            if (p_ == end_) return endOfInput();
            if (!isDigit(*p_)) return syntaxError();
            while (p_ != end_ && isDigit(*p_)) ++p_;
            return {};
        };
        if (*p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (Error error = digits()) {
            return error;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (Error error = digits()) return error;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (Error error = digits()) return error;
        }
        values_.emplace_back(Number{std::string(start, p_)});
        return {};
    }

    // A string from its opening quote; p_ ends after the closing one. Text without escapes,
    // the common case, is copied once; escaped text is decoded into a reused buffer first.
    Error readString(std::string& out) {
        const char* run = ++p_;
        p_ = skipStringRun(p_, end_);
        if (p_ != end_ && *p_ == '"') {
            out.assign(run, p_);
            ++p_;
            return {};
        }
        decoded_.clear();
        for (;;) {
            decoded_.append(run, p_);
            if (p_ == end_) return endOfInput();
            if (*p_ == '"') break;
            if (*p_ != '\\') return syntaxError();  // an unescaped control byte
            if (Error error = readEscape()) return error;
            run = p_;
            p_ = skipStringRun(p_, end_);
        }
        ++p_;
        out.assign(decoded_);
        return {};
    }

    // One escape at p_ (its backslash) onto decoded_.
    Error readEscape() {
        if (end_ - p_ < 2) return endOfInput();
        const char kind = p_[1];
        p_ += 2;
        switch (kind) {
            case '"': decoded_.push_back('"'); return {};
            case '\\': decoded_.push_back('\\'); return {};
            case '/': decoded_.push_back('/'); return {};
            case 'b': decoded_.push_back('\b'); return {};
            case 'f': decoded_.push_back('\f'); return {};
            case 'n': decoded_.push_back('\n'); return {};
            case 'r': decoded_.push_back('\r'); return {};
            case 't': decoded_.push_back('\t'); return {};
            case 'u': break;
            default: return syntaxError();
        }
        std::uint32_t unit = 0;
        if (Error error = readHexUnit(unit)) return error;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A pair is a high surrogate followed at once by the escape of a low one; anything
            // else leaves the high one alone, and what follows is read on its own.
            std::uint32_t low = 0;
            if (lowSurrogateAt(p_, low)) {
                p_ += 6;
                appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), decoded_);
            } else {
                appendUtf8(kReplacement, decoded_);
            }
            return {};
        }
        appendUtf8(unit >= 0xDC00 && unit <= 0xDFFF ? kReplacement : unit, decoded_);
        return {};
    }

    // The four hex digits of a "backslash u" escape, at p_.
    Error readHexUnit(std::uint32_t& unit) {
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return endOfInput();
            const int digit = hexValue(*p_);
            if (digit < 0) return Error("json: expected hex digit");
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return {};
    }

    bool lowSurrogateAt(const char* p, std::uint32_t& low) const noexcept {
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        low = 0;
        for (int i = 2; i < 6; ++i) {
            const int digit = hexValue(p[i]);
            if (digit < 0) return false;
            low = low * 16 + static_cast<std::uint32_t>(digit);
        }
        return low >= 0xDC00 && low <= 0xDFFF;
    }

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::vector<Value> values_;
    std::vector<std::string> keys_;
    std::vector<Open> open_;
    std::string decoded_;
};

}  // namespace

Error parse(std::string_view text, Value& out) {
    try {
        return Reader(text).read(out);
    } catch (const std::exception& e) {  // out of memory
        return Error(std::string("json: ") + e.what());
    }
}

}  // namespace zemtra::json
