#include "zemtraproxy/upstream/reply_relay.hpp"

#include <vector>

#include "zemtraproxy/upstream/error_reply.hpp"
#include "zemtraproxy/upstream/request_fields.hpp"
#include "zemtraproxy/base/log.hpp"

namespace zemtra {

namespace {

// A token: letters, digits and the marks RFC 9110 allows; so no blank, colon or control.
bool isToken(std::string_view text) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Visible bytes, blanks and bytes of other encodings; no control character but the tab.
bool isFieldValue(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

// At most one length, in digits; copies of it are folded into one.
bool singleLength(Headers& headers) {
    const auto values = headers.values("Content-Length");
    if (values.empty()) return true;
    const std::string first(values.front());
    for (const auto value : values) {
        if (value != first) return false;
    }
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
    if (values.size() > 1) headers.set("Content-Length", first);
    return true;
}

// The transfer codings the body still carries once the transport has undone the chunked
// framing: those of every Transfer-Encoding field, but a last "chunked". Empty when none.
// False when a coding is not a token: the transport then could not tell whether the body
// was chunked, and the client, reading the list with our "chunked" added, could not either.
bool remainingCodings(const Headers& headers, std::string& joined) {
    std::vector<std::string_view> codings;
    for (auto list : headers.values("Transfer-Encoding")) {
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view coding = trimBlanks(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (coding.empty()) continue;
            if (!isToken(coding)) return false;
            codings.push_back(coding);
        }
    }
    if (!codings.empty() && equalsIgnoreCase(codings.back(), "chunked")) codings.pop_back();
    for (const auto coding : codings) {
        if (!joined.empty()) joined += ", ";
        joined += coding;
    }
    return true;
}

}  // namespace

void ReplyRelay::beginHead(int status) {
    status_ = status;
    head_ = Headers();
}

bool ReplyRelay::field(std::string_view name, std::string_view value) {
    // Passed on, a stray CR or a folded line could end up as a field of its own.
    if (!isToken(name) || !isFieldValue(value)) {
        refusal_ = "invalid header field in the reply";
        return false;
    }
    (headSent_ ? trailers_ : head_).add(std::string(name), std::string(trimBlanks(value)));
    return true;
}

bool ReplyRelay::endHead() {
    if (headSent_ || status_ < 0) return true;
    if (status_ < 100) {
        refusal_ = "invalid status in the reply";
        return false;
    }
    if (status_ < 200) return true;  // interim reply; the final one follows
    if (!singleLength(head_)) {
        refusal_ = "conflicting Content-Length in the reply";
        return false;
    }
    std::string codings;
    if (!remainingCodings(head_, codings)) {
        refusal_ = "invalid Transfer-Encoding in the reply";
        return false;
    }
    Headers& reply = out_.header();
    const HopByHop hopByHop(head_);
    for (const auto& [name, value] : head_) {
        if (!hopByHop(name)) reply.add(name, value);
    }
    // Codings such as gzip stay on the body as it goes on: the client is told of them, and
    // the client's framing adds its own chunked.
    if (!codings.empty()) reply.set("Transfer-Encoding", codings);
    out_.writeHeader(status_);
    headSent_ = true;
    return true;
}

bool ReplyRelay::body(std::string_view bytes) {
    if (!headSent_ && !endHead()) return false;
    if (clientFailed_) return false;
    headFlushed_ = true;
    if (out_.write(bytes) || out_.flush()) clientFailed_ = true;
    return !clientFailed_;
}

bool ReplyRelay::flushHead() {
    if (headSent_ && !headFlushed_ && !clientFailed_) {
        headFlushed_ = true;
        if (out_.flush()) clientFailed_ = true;
    }
    return !clientFailed_;
}

ForwardOutcome ReplyRelay::finish(std::string_view error) {
    if (clientFailed_) return ForwardOutcome::CloseConnection;
    if (error.empty() && refusal_.empty()) {
        if (!headSent_) {
            error = "the reply head was cut off";  // the upstream closed before its head ended
        } else {
            if (!flushHead()) return ForwardOutcome::CloseConnection;
            out_.writeTrailers(clientReplyHeaders(trailers_));
            return ForwardOutcome::Complete;
        }
    }
    const std::string reason(refusal_.empty() ? error : refusal_);
    if (headSent_) {
        logLine("upstream " + upstreamName_ + ": reply broke off: " + reason);
        return ForwardOutcome::CloseConnection;
    }
    writeUpstreamError(out_, upstreamName_, reason);
    return ForwardOutcome::ErrorReply;
}

}  // namespace zemtra
