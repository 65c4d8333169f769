// Our JSON reader against Boost.JSON's, an independent one: every text Boost.JSON accepts is
// accepted with the same tree, and every text it refuses is refused. Ours takes two things
// on purpose that Boost.JSON refuses: a lone UTF-16 surrogate escape, which reads as U+FFFD
// (the reference reads a copy with each one replaced by the escape of U+FFFD), and an
// exponent beyond 32 bits, kept as text (where the reference stops, nothing is compared).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "fuzz_check.hpp"
#include "zemtraproxy/json/json.hpp"

using namespace zemtra;

namespace {

namespace bj = boost::json;

// Builds our tree from Boost.JSON's parse events: finished values wait on one stack until
// their container closes.
class ReferenceBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    json::Value take() { return std::move(values_.back()); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        json::Array array(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(n)),
                          std::make_move_iterator(values_.end()));
        values_.resize(values_.size() - n);
        values_.emplace_back(std::move(array));
        return true;
    }
    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t n, bj::error_code&) {
        json::Object object;
        // In input order, so a repeated name keeps its last value.
        for (std::size_t i = values_.size() - n, k = keys_.size() - n; i < values_.size(); ++i, ++k)
            object.set(std::move(keys_[k]), std::move(values_[i]));
        values_.resize(values_.size() - n);
        keys_.resize(keys_.size() - n);
        values_.emplace_back(std::move(object));
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        values_.emplace_back(finish(s));
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        keys_.push_back(finish(s));
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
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
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    bool part(bj::string_view s) {
        pending_.append(s.data(), s.size());
        return true;
    }
    std::string finish(bj::string_view last) {
        pending_.append(last.data(), last.size());
        std::string text = std::move(pending_);
        pending_.clear();
        return text;
    }
    bool number(bj::string_view last) {
        values_.emplace_back(json::Number{finish(last)});
        return true;
    }

    std::vector<json::Value> values_;
    std::vector<std::string> keys_;
    std::string pending_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "backslash u" escape of four hex digits at p, or -1.
int escapedUnit(std::string_view text, std::size_t p) {
    if (p + 6 > text.size() || text[p] != '\\' || text[p + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
        if (!isHex(text[i])) return -1;
        unit = unit * 16 + (text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    }
    return unit;
}

// The text with each lone surrogate escape inside a string replaced by the escape of U+FFFD.
std::string withLoneSurrogatesReplaced(std::string_view text) {
    std::string copy(text);
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!inString) {
            inString = text[i] == '"';
        } else if (text[i] == '"') {
            inString = false;
        } else if (text[i] == '\\') {
            const int unit = escapedUnit(text, i);
            const int next = escapedUnit(text, i + 6);
            if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a whole pair
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                copy.replace(i, 6, "\\ufffd");
                i += 5;
            } else {
                ++i;  // the escaped character, or the u of another escape
            }
        }
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bj::parse_options options;
    options.max_depth = json::kMaxDepth;
    options.allow_invalid_utf8 = true;
    bj::basic_parser<ReferenceBuilder> reference(options);
    bj::error_code ec;
    const std::string referenceText = withLoneSurrogatesReplaced(text);
    const std::size_t used = reference.write_some(false, referenceText.data(), referenceText.size(), ec);
    const bool referenceAccepts = !ec && used == text.size();

    json::Value ours;
    const Error error = json::parse(text, ours);
    if (referenceAccepts) {
        fuzz::check(!error, "a text Boost.JSON accepts is refused");
        fuzz::check(ours == reference.handler().take(), "the tree differs from Boost.JSON's");
    } else if (!error) {
        fuzz::check(ec == bj::error::exponent_overflow, "a text Boost.JSON refuses is accepted");
    }
    return 0;
}
