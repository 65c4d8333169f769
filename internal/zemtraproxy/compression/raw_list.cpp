#include "zemtraproxy/compression/raw_list.hpp"

#include <cstring>

namespace zemtra {

namespace {

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
public:
    explicit Scanner(std::string_view text, std::size_t from = 0) : text_(text), pos_(from) {}

    void skipSpace() noexcept {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    bool at(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
    std::size_t pos() const noexcept { return pos_; }
    void advance() noexcept { ++pos_; }
    void moveTo(std::size_t pos) noexcept { pos_ = pos; }

    // Skips one string, its quotes included; its raw contents go to `raw` when given. Long
    // outputs make up most of a body, so quotes are looked for with memchr: a quote closes the
    // string unless an odd run of backslashes stands before it.
    bool skipString(std::string_view* raw = nullptr) noexcept {
        if (!at('"')) return false;
        const std::size_t start = ++pos_;
        const char* const contents = text_.data() + start;
        const char* const end = text_.data() + text_.size();
        for (const char* from = contents; from < end;) {
            const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
            if (quote == nullptr) break;
            const char* run = quote;
            while (run > contents && run[-1] == '\\') --run;
            if ((quote - run) % 2 == 0) {
                pos_ = static_cast<std::size_t>(quote - text_.data());
                if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            from = quote + 1;
        }
        pos_ = text_.size();
        return false;
    }

    // Skips one value of any kind; nesting is counted, not recursed into.
    bool skipValue() noexcept {
        skipSpace();
        if (at('"')) return skipString();
        if (!at('[') && !at('{')) {
            while (pos_ < text_.size() && !isSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
                   text_[pos_] != '}')
                ++pos_;
            return true;
        }
        std::size_t depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                if (!skipString()) return false;
                continue;
            }
            ++pos_;
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<RawList> readList(std::string_view body, std::size_t from) {
    RawList out;
    Scanner list(body, from);
    if (!list.at('[')) return std::nullopt;
    out.list.begin = list.pos();
    list.advance();
    list.skipSpace();
    if (list.at(']')) {
        list.advance();
        out.list.end = list.pos();
        return out;
    }
    for (;;) {
        list.skipSpace();
        const std::size_t begin = list.pos();
        if (!list.skipValue()) return std::nullopt;
        out.elements.push_back({begin, list.pos()});
        list.skipSpace();
        if (list.at(',')) {
            list.advance();
            continue;
        }
        if (!list.at(']')) return std::nullopt;
        list.advance();
        out.list.end = list.pos();
        return out;
    }
}

}  // namespace

std::optional<RawList> findRawList(std::string_view body, std::string_view name) {
    Scanner scan(body);
    scan.skipSpace();
    if (!scan.at('{')) return std::nullopt;
    scan.advance();
    // The list is read where it stands, so its bytes are scanned once; a later member of the
    // same name replaces it, as the parser keeps the last.
    std::optional<RawList> last;
    for (;;) {
        scan.skipSpace();
        if (scan.at('}')) break;
        std::string_view key;
        if (!scan.skipString(&key)) return std::nullopt;
        scan.skipSpace();
        if (!scan.at(':')) return std::nullopt;
        scan.advance();
        scan.skipSpace();
        // A name written with escapes might be this one in disguise: not read with certainty.
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        if (key == name) last = readList(body, scan.pos());
        if (key == name && last) {
            scan.moveTo(last->list.end);
        } else if (!scan.skipValue()) {
            return std::nullopt;
        }
        scan.skipSpace();
        if (scan.at(',')) {
            scan.advance();
            continue;
        }
        if (!scan.at('}')) return std::nullopt;
        break;
    }
    return last;
}

std::string spliceList(std::string_view body, const RawList& at, const std::vector<std::string_view>& elements) {
    std::size_t size = body.size() - (at.list.end - at.list.begin) + 2 + elements.size();
    for (const std::string_view element : elements) size += element.size();
    std::string out;
    out.reserve(size);
    out.append(body.substr(0, at.list.begin));
    out.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(elements[i]);
    }
    out.push_back(']');
    out.append(body.substr(at.list.end));
    return out;
}

}  // namespace zemtra
