/*
 * Turns a status, header fields and body pieces into the bytes of one HTTP reply. writeHeader()
 * picks the framing once, and write() and finish() follow it, so fields must be set before the
 * first of these calls. Everything gathers in one pending string until flush() hands it to the
 * output, so the head can leave together with the first body bytes. After a failed send, later
 * writes and flushes return an error.
 */
#include "zemtraproxy/front/client_reply.hpp"

#include <charconv>
#include <ostream>  // beast's status header needs it

#include <boost/beast/http/status.hpp>

namespace zemtra {

namespace {

// Flushes on its own past this size, so a writer that never flushes cannot grow it unbounded.
constexpr std::size_t kFlushThreshold = 64 * 1024;

bool parseLength(std::string_view text, std::uint64_t& out) {
    const auto* end = text.data() + text.size();
    // The whole text must be digits that fit 64 bits: "12x" stops before the end and a too large
    // number sets ec, so both count as no length.
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

void appendHex(std::string& out, std::size_t n) {
    // A 64-bit size needs at most 16 hex digits, so to_chars cannot run out of room.
    char buffer[20];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, 16);
    out.append(buffer, ptr);
}

}  // namespace

ClientReply::ClientReply(ClientOutput& output, unsigned httpVersion, bool headRequest, bool keepAlive,
                         std::function<bool()> bodyDone)
    : output_(output), version_(httpVersion), headRequest_(headRequest), keepAlive_(keepAlive),
      bodyDone_(std::move(bodyDone)) {}

void ClientReply::writeHeader(int status) {
    if (headerWritten_) return;
    headerWritten_ = true;
    // Settled before the Connection field is written below, since the client must be told in the
    // head.
    if (bodyDone_ && !bodyDone_()) keepAlive_ = false;

    // Transfer codings other than chunked that the body carries (the upstream's gzip, say):
    // passed on, framed by our own chunked, or by the close for an HTTP/1.0 client.
    const std::string codings(header_.get("Transfer-Encoding"));
    std::uint64_t length = 0;
    const bool hasLength = codings.empty() && parseLength(header_.get("Content-Length"), length);
    if (!hasLength) header_.remove("Content-Length");
    header_.remove("Transfer-Encoding");
    header_.remove("Connection");

    const bool statusHasNoBody = (status >= 100 && status < 200) || status == 204 || status == 304;
    // Comes before the other framings: a last chunk sent after a bodiless reply would be read as
    // the start of the next one. A HEAD reply still shows its valid Content-Length.
    if (headRequest_ || statusHasNoBody) {
        framing_ = Framing::NoBody;
    } else if (!codings.empty()) {
        framing_ = version_ >= 11 ? Framing::Chunked : Framing::UntilClose;
        if (version_ < 11) keepAlive_ = false;
        // "gzip" goes out as "gzip, chunked" to HTTP/1.1 and stays "gzip" for HTTP/1.0.
        header_.set("Transfer-Encoding", version_ >= 11 ? codings + ", chunked" : codings);
    } else if (hasLength) {
        framing_ = Framing::Length;
    } else if (version_ >= 11) {
        framing_ = Framing::Chunked;
        header_.set("Transfer-Encoding", "chunked");
    } else {
        framing_ = Framing::UntilClose;
        keepAlive_ = false;
    }
    // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 ones must be told to stay
    // open.
    if (!keepAlive_) {
        header_.set("Connection", "close");
    } else if (version_ < 11) {
        header_.set("Connection", "keep-alive");
    }

    // A code Beast doesn't know keeps its number: 299 gives "299 Unknown".
    const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    pending_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    pending_ += std::to_string(status);
    pending_ += ' ';
    pending_.append(reason == "<unknown-status>" ? "Unknown" : std::string_view(reason.data(), reason.size()));
    pending_ += "\r\n";
    for (const auto& [name, value] : header_) {
        pending_.append(name).append(": ").append(value).append("\r\n");
    }
    pending_ += "\r\n";
}

Error ClientReply::write(std::string_view bytes) {
    if (failed_) return Error("client connection closed");
    if (!headerWritten_) writeHeader(200);
    // An empty piece must not become a chunk, because size 0 marks the end of the body. A piece of
    // 26 bytes is sent under the size line "1a".
    if (bytes.empty() || framing_ == Framing::NoBody) return {};
    if (framing_ == Framing::Chunked) {
        appendHex(pending_, bytes.size());
        pending_ += "\r\n";
        pending_ += bytes;
        pending_ += "\r\n";
    } else {
        pending_ += bytes;
    }
    if (pending_.size() >= kFlushThreshold) return flush();
    return {};
}

Error ClientReply::flush() {
    if (failed_) return Error("client connection closed");
    if (pending_.empty()) return {};
    Error error = output_.send(pending_);
    // send() may leave anything in the string, so it is emptied before reuse, also after an error.
    pending_.clear();
    if (error) failed_ = true;
    return error;
}

void ClientReply::writeTrailers(const Headers& trailers) {
    for (const auto& [name, value] : trailers) trailers_.add(name, value);
}

// Call once, after the last write: a chunked reply gets its end mark on each call. Trailers go out
// with chunked framing only; the other framings have no place for them.
Error ClientReply::finish() {
    if (!headerWritten_) writeHeader(200);
    if (framing_ == Framing::Chunked && !failed_) {
        pending_ += "0\r\n";
        for (const auto& [name, value] : trailers_) pending_.append(name).append(": ").append(value).append("\r\n");
        pending_ += "\r\n";
    }
    return flush();
}

}  // namespace zemtra
