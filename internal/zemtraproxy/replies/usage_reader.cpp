#include "zemtraproxy/replies/usage_reader.hpp"

#include <algorithm>
#include <cstring>

namespace zemtra {

namespace {

// No count has more digits; a longer run (leading zeros) is no count either.
constexpr std::size_t kMaxDigits = 19;
// Far above any reply's tokens, and the four members' sum stays far from overflowing.
constexpr std::uint64_t kMaxCount = 1'000'000'000'000'000;
constexpr int kTrackedObjects = 64;

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An event's unread beginning is held up to this, then read byte by byte.
constexpr std::size_t kMaxHeld = 64 * 1024;

// Whether the line end at `at` ends a blank line: "\n\n", "\n\r\n" or "\r\r".
bool endsBlankLine(std::string_view bytes, std::size_t at) noexcept {
    if (bytes[at] == '\r') return at >= 1 && bytes[at - 1] == '\r';
    return bytes[at] == '\n' &&
           ((at >= 1 && bytes[at - 1] == '\n') || (at >= 2 && bytes[at - 1] == '\r' && bytes[at - 2] == '\n'));
}

// Where the first and the last blank line of an event stream end; npos without one. Each
// looks only as far as its blank line, the last one no further back than `from`.
std::size_t firstEnding(std::string_view bytes, char lineEnd) {
    for (std::size_t from = 0;;) {
        const void* found = std::memchr(bytes.data() + from, lineEnd, bytes.size() - from);
        if (!found) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (endsBlankLine(bytes, at)) return at + 1;
        from = at + 1;
    }
}
std::size_t firstEventEnd(std::string_view bytes) {
    const std::size_t lf = firstEnding(bytes, '\n');
    return std::min(lf, firstEnding(bytes.substr(0, lf), '\r'));
}
// The same for what follows `before`, with a blank line that begins in its last bytes.
std::size_t firstEventEndAfter(std::string_view before, std::string_view bytes) {
    const std::size_t kept = std::min<std::size_t>(before.size(), 2);
    std::string joint(before.substr(before.size() - kept));
    joint.append(bytes.substr(0, 2));
    for (std::size_t at = kept; at < joint.size(); ++at) {
        if (endsBlankLine(joint, at)) return at - kept + 1;
    }
    return firstEventEnd(bytes);
}
std::size_t lastEventEnd(std::string_view bytes, std::size_t from) {
    for (std::size_t at = bytes.size(); at-- > from;) {
        if (endsBlankLine(bytes, at)) return at + 1;
    }
    return std::string_view::npos;
}

// Whether whole events may hold a usage object. Most chunks of a chat stream carry
// "usage":null; a key read as usage is followed by its colon and an object, which none of the
// shapes passed over here can be, so the scanner would count nothing in them.
bool mayHoldUsage(std::string_view events) {
    constexpr std::string_view name = "usage\"";
    for (std::size_t at = events.find(name); at != std::string_view::npos; at = events.find(name, at + 1)) {
        const std::string_view rest = events.substr(at + name.size());
        if (rest.starts_with(":null") || rest.starts_with(": null")) continue;
        if (!rest.empty() && (rest[0] == ',' || rest[0] == '}' || rest[0] == ']')) continue;
        return true;
    }
    return false;
}

std::size_t lineEnd(std::string_view bytes, std::size_t from) {
    const char* begin = bytes.data() + from;
    const std::size_t size = bytes.size() - from;
    const void* lf = std::memchr(begin, '\n', size);
    const std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : size;
    const void* cr = std::memchr(begin, '\r', limit);
    if (cr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
    return lf ? from + limit : std::string_view::npos;
}

}  // namespace

std::int64_t UsageReader::read(std::string_view bytes) {
    if (framing_ == Framing::Unknown) {
        const std::size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return 0;
        framing_ = bytes[first] == '{' || bytes[first] == '[' ? Framing::Json : Framing::Events;
        bytes.remove_prefix(first);
    }
    if (framing_ == Framing::Json) {
        readJson(bytes);
    } else {
        readEvents(bytes);
    }
    std::int64_t now = 0;
    for (const std::int64_t value : latest_) now += value;
    if (now <= counted_) return 0;
    const std::int64_t added = now - counted_;
    counted_ = now;
    return added;
}

void UsageReader::readEvents(std::string_view bytes) {
    // Whole events that hold no usage object are passed over; an event the write cuts off is
    // held until it is whole, so a split reads as the whole.
    if (!held_.empty()) {
        const std::size_t end = firstEventEndAfter(held_, bytes);
        if (end == std::string_view::npos) {
            held_.append(bytes);
            if (held_.size() > kMaxHeld) {
                const std::string rest = std::move(held_);
                held_.clear();
                readEventsSlowly(rest);
            }
            return;
        }
        held_.append(bytes.substr(0, end));
        const std::string event = std::move(held_);
        held_.clear();
        passEvents(event);
        bytes.remove_prefix(end);
    }
    while (!bytes.empty() && !atEventStart()) {
        const std::size_t end = firstEventEnd(bytes);
        if (end == std::string_view::npos) return readEventsSlowly(bytes);
        readEventsSlowly(bytes.substr(0, end));
        bytes.remove_prefix(end);
    }
    if (const std::size_t end = lastEventEnd(bytes, 0); end != std::string_view::npos) {
        passEvents(bytes.substr(0, end));
        bytes.remove_prefix(end);
    }
    if (bytes.size() > kMaxHeld) return readEventsSlowly(bytes);
    held_.assign(bytes);
}

void UsageReader::passEvents(std::string_view events) {
    if (mayHoldUsage(events)) return readEventsSlowly(events);
    // Read byte by byte they would leave the stream at the next event's start.
    afterCr_ = events.back() == '\r';
}

void UsageReader::readEventsSlowly(std::string_view bytes) {
    std::size_t at = 0;
    const auto endLine = [this](char c) {
        line_ = Line::Start;
        afterCr_ = c == '\r';
    };
    while (at < bytes.size()) {
        const char c = bytes[at];
        switch (line_) {
            case Line::Start:
                if (afterCr_ && c == '\n') {
                    afterCr_ = false;
                    ++at;
                } else if (c == '\n' || c == '\r') {
                    // A blank line: the event ends, and its data with it.
                    afterCr_ = c == '\r';
                    resetJson();
                    ++at;
                } else {
                    afterCr_ = false;
                    line_ = Line::Field;
                    fieldLength_ = 0;
                }
                break;
            case Line::Field:
                if (c == ':') {
                    const bool data = fieldLength_ == 4 && std::string_view(field_.data(), 4) == "data";
                    line_ = data ? Line::DataStart : Line::Skip;
                } else if (c == '\n' || c == '\r') {
                    endLine(c);
                } else {
                    if (fieldLength_ < field_.size()) field_[fieldLength_] = c;
                    if (fieldLength_ <= field_.size()) ++fieldLength_;
                }
                ++at;
                break;
            case Line::DataStart:
                line_ = Line::Data;
                if (c == ' ') ++at;
                break;
            case Line::Data:
            case Line::Skip: {
                const std::size_t end = lineEnd(bytes, at);
                const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
                if (line_ == Line::Data) readJson(bytes.substr(at, stop - at));
                if (end == std::string_view::npos) return;
                // The lines of one event's data join with a line feed.
                if (line_ == Line::Data) readJson("\n");
                endLine(bytes[end]);
                at = end + 1;
                break;
            }
        }
    }
}

bool UsageReader::topIsObject() const noexcept {
    return depth_ >= 1 && depth_ <= kTrackedObjects && ((objects_ >> (depth_ - 1)) & 1U) != 0;
}

void UsageReader::resetJson() {
    lex_ = Lex::Ground;
    depth_ = 0;
    expectKey_ = keyDone_ = afterColon_ = false;
    numberSlot_ = -1;
}

void UsageReader::readJson(std::string_view bytes) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        switch (lex_) {
            case Lex::String: {
                const void* quote = std::memchr(at, '"', static_cast<std::size_t>(end - at));
                const char* stop = quote ? static_cast<const char*>(quote) : end;
                if (const void* escape = std::memchr(at, '\\', static_cast<std::size_t>(stop - at))) {
                    stop = static_cast<const char*>(escape);
                }
                if (stringIsKey_ && keyLength_ <= keyText_.size()) {
                    const auto length = static_cast<std::size_t>(stop - at);
                    if (keyLength_ + length > keyText_.size()) {
                        keyLength_ = keyText_.size() + 1;
                    } else {
                        std::memcpy(keyText_.data() + keyLength_, at, length);
                        keyLength_ += length;
                    }
                }
                at = stop;
                if (at == end) return;
                if (*at == '\\') {
                    lex_ = Lex::Escape;
                    keyLength_ = keyText_.size() + 1;  // an escaped name is none we read
                } else {
                    lex_ = Lex::Ground;
                    endString();
                }
                ++at;
                break;
            }
            case Lex::Escape:
                lex_ = Lex::String;
                ++at;
                break;
            case Lex::Number: {
                const char c = *at;
                if (c >= '0' && c <= '9') {
                    if (++numberDigits_ <= kMaxDigits) numberValue_ = numberValue_ * 10 + static_cast<unsigned>(c - '0');
                    ++at;
                } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                    numberValid_ = false;  // no count has a fraction, an exponent or a sign
                    ++at;
                } else {
                    endNumber();
                    lex_ = Lex::Ground;
                }
                break;
            }
            case Lex::Literal:
                if (isLetter(*at)) {
                    ++at;
                } else {
                    lex_ = Lex::Ground;
                }
                break;
            case Lex::Ground:
                structural(*at);
                if (lex_ != Lex::Number) ++at;  // a number reads its first byte itself
                break;
        }
    }
}

void UsageReader::structural(char c) {
    if (isJsonSpace(c)) return;
    // A usage object or member is the value right after its key and colon; anything between
    // breaks the tie.
    const bool keyDone = keyDone_;
    const bool valueOfKey = afterColon_;
    keyDone_ = afterColon_ = false;
    switch (c) {
        case '{':
        case '[': {
            const bool object = c == '{';
            const int depth = depth_ + 1;
            Place place = Place::None;
            if (depth == 1) {
                place = object ? Place::Root : Place::None;
            } else if (depth <= kTracked && object && valueOfKey) {
                const Place above = places_[static_cast<std::size_t>(depth - 1)];
                const Key key = keys_[static_cast<std::size_t>(depth - 1)];
                if ((above == Place::Root || above == Place::Parent) && key == kUsage) place = Place::Usage;
                if (above == Place::Root && key == kParent) place = Place::Parent;
            }
            if (depth <= kTracked) places_[static_cast<std::size_t>(depth)] = place;
            if (depth <= kTrackedObjects) {
                const std::uint64_t bit = std::uint64_t{1} << (depth - 1);
                objects_ = object ? objects_ | bit : objects_ & ~bit;
            }
            depth_ = depth;
            expectKey_ = object;
            return;
        }
        case '}':
        case ']':
            if (depth_ > 0) --depth_;
            expectKey_ = false;
            return;
        case ':':
            afterColon_ = keyDone;
            expectKey_ = false;
            return;
        case ',':
            expectKey_ = topIsObject();
            return;
        case '"':
            stringIsKey_ = expectKey_ && topIsObject();
            keyLength_ = 0;
            lex_ = Lex::String;
            return;
        default:
            break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        numberSlot_ = -1;
        if (valueOfKey && depth_ >= 2 && depth_ <= kTracked && topIsObject() &&
            places_[static_cast<std::size_t>(depth_)] == Place::Usage) {
            const Key key = keys_[static_cast<std::size_t>(depth_)];
            if (key >= kMember) numberSlot_ = key - kMember;
        }
        numberValid_ = true;
        numberDigits_ = 0;
        numberValue_ = 0;
        lex_ = Lex::Number;
    } else if (isLetter(c)) {
        lex_ = Lex::Literal;
    }
}

void UsageReader::endString() {
    if (!stringIsKey_) return;
    expectKey_ = false;
    keyDone_ = true;
    if (depth_ > kTracked) return;
    Key key = kOther;
    if (keyLength_ <= keyText_.size()) {
        const std::string_view name(keyText_.data(), keyLength_);
        if (name == "usage") {
            key = kUsage;
        } else if (!shape_.parent.empty() && name == shape_.parent) {
            key = kParent;
        } else {
            for (std::size_t i = 0; i < shape_.members.size(); ++i) {
                if (!shape_.members[i].empty() && name == shape_.members[i]) key = static_cast<Key>(kMember + i);
            }
        }
    }
    keys_[static_cast<std::size_t>(depth_)] = key;
}

void UsageReader::endNumber() {
    if (numberSlot_ >= 0 && numberValid_ && numberDigits_ > 0 && numberDigits_ <= kMaxDigits &&
        numberValue_ <= kMaxCount) {
        std::int64_t& slot = latest_[static_cast<std::size_t>(numberSlot_)];
        slot = std::max(slot, static_cast<std::int64_t>(numberValue_));
    }
    numberSlot_ = -1;
}

}  // namespace zemtra
