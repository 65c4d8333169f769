#include "zemtraproxy/json/parser.hpp"

#include <exception>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

namespace zemtra::json {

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

}  // namespace zemtra::json
