#include "zemtraproxy/base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/base/utf8.hpp"

namespace zemtra {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void appendUnicodeEscape(std::string& out, char32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Characters that would be invisible or break the line, though valid UTF-8.
bool isHiddenCharacter(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// Appends the message with every character that could end or hide a line escaped (C0 controls,
// DEL, NEL and the Unicode line and paragraph separators), so a text from outside such as a
// path with an encoded line feed can never forge a second line.
void appendEscapedControls(std::string& out, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: appendHexByte(out, c);
            }
            continue;
        }
        const utf8::Sequence sequence = c >= 0xC2 ? utf8::decodeFront(message.substr(i)) : utf8::Sequence{};
        if (sequence.size > 0 && (sequence.code == 0x85 || sequence.code == 0x2028 || sequence.code == 0x2029)) {
            appendUnicodeEscape(out, sequence.code);
            i += sequence.size - 1;
            continue;
        }
        out += static_cast<char>(c);
    }
}

void localTime(std::time_t t, std::tm& out) {
#ifdef _WIN32
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
}

}  // namespace

ProcessLog::ProcessLog() : wholeWrites_(platform::writesLandWhole(platform::kStandardError)) {}

void ProcessLog::setOutput(int fd) {
    std::unique_lock lock(outputMu_);
    if (fd_ >= 0 && fd_ != fd) platform::closeFile(fd_);
    fd_ = fd;
    wholeWrites_ = platform::writesLandWhole(fd_ >= 0 ? fd_ : platform::kStandardError);
}

namespace {

thread_local LineBatch* tBatch = nullptr;

// Past this size a batch goes out at once.
constexpr std::size_t kBatchLimit = 64 * 1024;

}  // namespace

void ProcessLog::line(std::string_view message) {
    // One line feed at the end is the line's own; any other is escaped with the controls.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string text = logTimestamp();
    text.reserve(text.size() + message.size() + 1);
    appendEscapedControls(text, message);
    text += '\n';
    if (tBatch) {
        tBatch->add(text);
    } else {
        write(text);
    }
}

void ProcessLog::write(std::string_view text) {
    std::shared_lock output(outputMu_);
    const int fd = fd_ >= 0 ? fd_ : platform::kStandardError;
    // Every request writes a line: with a file that keeps each write whole, threads need not
    // queue behind each other's system call.
    if (wholeWrites_) {
        platform::writeAll(fd, text);
        return;
    }
    std::lock_guard lock(writeMu_);
    platform::writeAll(fd, text);
}

LineBatch::LineBatch(std::function<void()> whenFirst) : whenFirst_(std::move(whenFirst)), outer_(tBatch) {
    tBatch = this;
}

LineBatch::~LineBatch() {
    flush();
    tBatch = outer_;
}

void LineBatch::add(std::string_view line) {
    const bool first = pending_.empty();
    pending_ += line;
    if (pending_.size() >= kBatchLimit) {
        flush();
    } else if (first && whenFirst_) {
        whenFirst_();
    }
}

void LineBatch::flush() {
    if (pending_.empty()) return;
    processLog().write(pending_);
    pending_.clear();
}

void ProcessLog::list(std::initializer_list<std::string_view> operands) {
    std::string text;
    bool first = true;
    for (std::string_view operand : operands) {
        if (!first) text += ' ';
        first = false;
        text.append(operand);
    }
    // The line feed is always added, even after one that ends the last operand.
    text += '\n';
    line(text);
}

void ProcessLog::fatal(std::string_view message) {
    if (tBatch) {  // its lines come first, and nothing would flush it after this one
        tBatch->flush();
        tBatch = nullptr;
    }
    line(message);
    std::_Exit(1);  // no clean-up: other threads may still be using what it would destroy
}

ProcessLog& processLog() {
    // Never destroyed, so threads still logging while the process exits stay safe.
    static ProcessLog* log = new ProcessLog;
    return *log;
}

void initLogging(const std::string& path) {
    int fd = platform::openAppend(path);
    if (fd >= 0) processLog().setOutput(fd);
}

std::string logTimestamp() {
    // Formatting the local time takes the C library's time-zone lock; once a second is enough.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[80];
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        localTime(now, tm);
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSecond = now;
    }
    return cached;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        appendHexByte(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const utf8::Sequence sequence = utf8::decodeFront(text.substr(i));
        if (sequence.size == 0) {
            appendHexByte(out, c);
            ++i;
        } else {
            if (isHiddenCharacter(sequence.code)) {
                appendUnicodeEscape(out, sequence.code);
            } else {
                out.append(text.substr(i, sequence.size));
            }
            i += sequence.size;
        }
    }
    out += '"';
    return out;
}

std::string formatMap(const std::map<std::string, std::string>& map) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, value] : map) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        out += value;
    }
    out += ']';
    return out;
}

}  // namespace zemtra
