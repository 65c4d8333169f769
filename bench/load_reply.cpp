/*
 * Decodes an HTTP/1.x reply in whatever pieces the connection gives. feed() hands unread bytes to
 * the handler for the current state until the reply ends or fails; the head gathers in head_ up to
 * its blank line, then status and headers pick the framing that drives the body. Chunked bodies
 * run a second state machine, with remaining_ counting down a chunk and line_ holding a partly
 * read line across calls. Errors go through fail(), after which feed() takes nothing more; a body
 * with no stated end is complete only when the caller calls finish().
 */
#include "load_reply.hpp"

#include <algorithm>
#include <cctype>

namespace zemtra::load {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sizes beyond this are no reply a benchmark upstream sends; refusing them avoids overflow.
constexpr std::uint64_t maxBodyBytes = std::uint64_t{1} << 50;

}  // namespace

std::size_t ReplyReader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    // Each handler takes at least one byte or leaves the state, so the loop ends. An interim reply
    // needs the loop: "HTTP/1.1 100 Continue" and its blank line take 25 bytes, the state stays
    // head, and the next pass reads the final reply.
    while (taken < bytes.size()) {
        if (state_ == State::head) {
            taken += feedHead(bytes.substr(taken));
        } else if (state_ == State::body) {
            taken += feedBody(bytes.substr(taken));
        } else {
            break;
        }
    }
    return taken;
}

void ReplyReader::finish() {
    if (state_ == State::body && framing_ == Framing::close) {
        state_ = State::complete;
    } else if (state_ == State::head || state_ == State::body) {
        fail("the connection closed before the reply ended");
    }
}

std::string_view ReplyReader::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers_) {
        if (key == wanted) return value;
    }
    return {};
}

std::size_t ReplyReader::feedHead(std::string_view bytes) {
    const std::size_t before = head_.size();
    head_.append(bytes);
    // Up to three bytes of the blank line may have come earlier, so the search backs up by three.
    // With 40 bytes held, ending in "\r\n\r", and "\n" arriving, it is found at 37 and taken is 37
    // + 4 - 40 = 1.
    const std::size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string::npos) {
        if (head_.size() > maxHeadBytes) fail("reply head longer than 64 KiB");
        return bytes.size();
    }
    if (end > maxHeadBytes) {
        fail("reply head longer than 64 KiB");
        return bytes.size();
    }
    const std::size_t taken = end + 4 - before;
    // Cuts off the blank line and any body bytes appended with it; feed() passes those on again,
    // as taken does not count them.
    head_.resize(end);
    if (parseHead(head_) && chooseFraming()) {
        head_.clear();
    }
    return taken;
}

bool ReplyReader::parseHead(std::string_view head) {
    headers_.clear();
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"; the reason may be empty.
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
        !allDigits(statusLine.substr(9, 3)) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail("bad status line: " + std::string(statusLine.substr(0, 80)));
        return false;
    }
    // Three digits were checked above, so stoi cannot throw.
    status_ = std::stoi(std::string(statusLine.substr(9, 3)));
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            fail("bad header line: " + std::string(line.substr(0, 80)));
            return false;
        }
        headers_.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
}

bool ReplyReader::chooseFraming() {
    // These have no body whatever their headers say. 101 must be caught here, before the 1xx test
    // below would take it for an interim reply.
    if (status_ == 101 || status_ == 204 || status_ == 304) {
        framing_ = Framing::none;
        state_ = State::complete;
        return true;
    }
    if (status_ >= 100 && status_ < 200) {
        // An interim reply; the real head follows.
        head_.clear();
        headers_.clear();
        return true;
    }
    state_ = State::body;
    const std::string_view coding = header("transfer-encoding");
    // Transfer-Encoding overrides Content-Length. The last coding decides: "gzip, Chunked" is read
    // as chunked, and the sink still gets gzip data.
    if (!coding.empty()) {
        const std::size_t comma = coding.rfind(',');
        const std::string last =
            lower(trim(comma == std::string_view::npos ? coding : coding.substr(comma + 1)));
        framing_ = last == "chunked" ? Framing::chunked : Framing::close;
        chunk_ = Chunk::size;
        return true;
    }
    const std::string_view length = header("content-length");
    if (length.empty()) {
        framing_ = Framing::close;
        return true;
    }
    // The limit of 15 digits comes before the conversion because stoull throws on a number it
    // cannot hold.
    if (!allDigits(length) || length.size() > 15 || std::stoull(std::string(length)) > maxBodyBytes) {
        fail("bad Content-Length: " + std::string(length.substr(0, 40)));
        return false;
    }
    framing_ = Framing::length;
    remaining_ = std::stoull(std::string(length));
    // Completed here because feedBody() would not be called until more bytes came.
    if (remaining_ == 0) state_ = State::complete;
    return true;
}

std::size_t ReplyReader::feedBody(std::string_view bytes) {
    switch (framing_) {
    case Framing::length: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        onBody_(bytes.substr(0, n));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::complete;
        return n;
    }
    case Framing::close:
        onBody_(bytes);
        return bytes.size();
    case Framing::chunked:
        return feedChunked(bytes);
    case Framing::none:
        break;
    }
    state_ = State::complete;
    return 0;
}

std::size_t ReplyReader::feedChunked(std::string_view bytes) {
    bool lineDone = false;
    switch (chunk_) {
    case Chunk::size: {
        const std::size_t taken = takeLine(bytes, lineDone);
        if (!lineDone) return taken;
        const std::string_view digits = trim(std::string_view(line_).substr(0, line_.find(';')));
        std::uint64_t size = 0;
        for (const char c : digits) {
            const int value = hexValue(c);
            // Tested before multiplying, so size stays far below 2^64. Of twenty "f" digits
            // thirteen are taken, giving 2^52 - 1, and the fourteenth is refused.
            if (value < 0 || size > maxBodyBytes) {
                fail("bad chunk size line: " + line_.substr(0, 40));
                return taken;
            }
            size = size * 16 + static_cast<std::uint64_t>(value);
        }
        // Without this a blank line would read as size 0 and end the body early.
        if (digits.empty()) {
            fail("bad chunk size line: " + line_.substr(0, 40));
            return taken;
        }
        line_.clear();
        remaining_ = size;
        chunk_ = size == 0 ? Chunk::trailer : Chunk::data;
        return taken;
    }
    case Chunk::data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        onBody_(bytes.substr(0, n));
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = Chunk::dataEnd;
        return n;
    }
    case Chunk::dataEnd: {
        const std::size_t taken = takeLine(bytes, lineDone);
        if (!lineDone) return taken;
        // With size 3 and data "abcd" the leftover "d" lands in line_ and fails here. An accepted
        // line is empty, so line_ needs no clearing before the next size line.
        if (!line_.empty()) {
            fail("chunk longer than its size line says");
            return taken;
        }
        chunk_ = Chunk::size;
        return taken;
    }
    case Chunk::trailer: {
        const std::size_t taken = takeLine(bytes, lineDone);
        if (!lineDone) return taken;
        if (line_.empty()) {
            state_ = State::complete;
        }
        line_.clear();
        return taken;
    }
    }
    return bytes.size();
}

std::size_t ReplyReader::takeLine(std::string_view bytes, bool& lineDone) {
    const std::size_t newline = bytes.find('\n');
    lineDone = newline != std::string_view::npos;
    const std::size_t taken = lineDone ? newline + 1 : bytes.size();
    line_.append(bytes.substr(0, lineDone ? newline : taken));
    // Done only once the newline is there, since a piece may end between "\r" and "\n". A bare
    // "\n" ends a line too.
    if (lineDone && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > maxLineBytes) {
        fail("framing line longer than 4 KiB");
        // Makes the callers return at once, so none of them moves on from a failed line.
        lineDone = false;
    }
    return taken;
}

void ReplyReader::fail(std::string message) {
    state_ = State::failed;
    error_ = std::move(message);
}

}  // namespace zemtra::load
