#include "zemtraproxy/forwarder.hpp"

#include <array>
#include <memory>
#include <charconv>
#include <cstring>

#include "zemtraproxy/json.hpp"
#include "zemtraproxy/log.hpp"
#include "zemtraproxy/outgoing_http.hpp"

namespace zemtra {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Hop-by-hop fields: the fixed list and every field the Connection header names.
Headers withoutHopByHop(const Headers& in) {
    Headers out = in;
    forEachToken(in, "Connection", [&](std::string_view token) {
        if (!token.empty()) out.remove(token);
    });
    for (auto name : kHopByHop) out.remove(name);
    return out;
}

}  // namespace

Headers upstreamRequestHeaders(const Headers& client, std::string_view clientAddress) {
    Headers out = withoutHopByHop(client);
    if (hasToken(client, "Te", "trailers")) out.set("Te", "trailers");

    std::string forwarded;
    for (auto value : client.values("X-Forwarded-For")) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += value;
    }
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += clientAddress;
    out.set("X-Forwarded-For", std::move(forwarded));
    return out;
}

Headers clientReplyHeaders(const Headers& upstream) { return withoutHopByHop(upstream); }

void writeUpstreamError(ReplyWriter& out, const std::string& upstreamName, const std::string& errorText) {
    logLine("upstream " + upstreamName + ": " + errorText);
    std::string body = R"({"error":{"message":)";
    json::writeString("Zemtra-proxy: upstream " + quote(upstreamName) + " unreachable (" + errorText + ")", body);
    body += R"(,"type":"upstream_error"}})";
    out.header().set("Content-Type", "application/json");
    out.header().set("Content-Length", std::to_string(body.size()));
    out.writeHeader(502);
    (void)out.write(body);
    (void)out.flush();
}

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

Slist headerList(const OutgoingRequest& request, bool hasBody) {
    Slist list;
    const Headers headers = upstreamRequestHeaders(request.clientHeaders, request.clientAddress);
    for (const auto& [name, value] : headers) {
        // libcurl frames the body and names the host itself.
        if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
            equalsIgnoreCase(name, "Expect")) {
            continue;
        }
        // "Name:" would delete the field in libcurl; "Name;" sends it empty.
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    append(list, "Host: " + request.host);
    // Fields libcurl would add on its own, which the client did not send.
    append(list, "Expect:");
    if (!headers.has("Accept")) append(list, "Accept:");
    if (hasBody && !headers.has("Content-Type")) append(list, "Content-Type:");
    return list;
}

// A token: letters, digits and the marks RFC 9110 allows; so no blank, colon or control.
bool isFieldName(std::string_view name) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (const char c : name) {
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
    headers.set("Content-Length", first);
    return true;
}

}  // namespace

// One request and its reply, as seen from libcurl's callbacks.
struct Transfer::Exchange {
    Exchange(ReplyWriter& out, ClientSide& client, std::string upstreamName)
        : out(out), client(client), upstreamName(std::move(upstreamName)) {}

    ReplyWriter& out;
    ClientSide& client;
    std::string upstreamName;
    Transfer* transfer = nullptr;

    int status = 0;
    Headers upstreamHeaders;  // of the reply being received
    Headers trailers;
    bool headSent = false;
    bool headFlushed = false;
    bool clientFailed = false;
    std::string bodyError;
    std::string failure;  // why the reply was refused
    bool receivePaused = false;
    bool sendPaused = false;
    Slist headers;
    char errorText[CURL_ERROR_SIZE] = {};

    void sendHead() {
        Headers& reply = out.header();
        for (const auto& [name, value] : clientReplyHeaders(upstreamHeaders)) reply.add(name, value);
        out.writeHeader(status);
        headSent = true;
    }

    // The head goes out with the first body bytes, or at the end of the round that brought
    // it, so a slow first event does not hold it back.
    bool flushHead() {
        if (headSent && !headFlushed && !clientFailed) {
            headFlushed = true;
            if (out.flush()) clientFailed = true;
        }
        return !clientFailed;
    }

    // Header lines of the reply, then (after the body) of its trailers.
    bool onHeaderLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {  // a status line: a new head begins
            const auto space = line.find(' ');
            int code = 0;
            if (space != std::string_view::npos && line.size() >= space + 4) {
                std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
            }
            status = code;
            upstreamHeaders = Headers();
            return true;
        }
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {  // the end of a head, or of the trailers
            if (headSent || status == 0) return true;
            if (status >= 100 && status < 200) return true;  // interim reply; the final one follows
            if (!singleLength(upstreamHeaders)) {
                failure = "conflicting Content-Length in the reply";
                return false;
            }
            sendHead();
            transfer->multi_.callAfterRound(*transfer);
            return !clientFailed;
        }
        const auto colon = line.find(':');
        const auto name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        const auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!isFieldName(name) || !isFieldValue(value)) {
            // Passed on, a stray CR or a folded line could end up as a field of its own.
            failure = "invalid header field in the reply";
            return false;
        }
        Headers& target = headSent ? trailers : upstreamHeaders;
        target.add(std::string(name), std::string(trimBlanks(value)));
        return true;
    }

    std::size_t onBody(std::string_view bytes) {
        if (!headSent) sendHead();
        if (clientFailed) return CURL_WRITEFUNC_ERROR;
        if (client.congested()) {
            receivePaused = true;  // libcurl hands the same bytes again on resuming
            return CURL_WRITEFUNC_PAUSE;
        }
        headFlushed = true;
        if (out.write(bytes) || out.flush()) {
            clientFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes.size();
    }

    std::size_t onRead(char* buffer, std::size_t size) {
        auto piece = client.takeBody(buffer, size);
        switch (piece.state) {
            case ClientSide::BodyState::Data: return piece.size;
            case ClientSide::BodyState::End: return 0;
            case ClientSide::BodyState::Wait: sendPaused = true; return CURL_READFUNC_PAUSE;
            case ClientSide::BodyState::Failed: break;
        }
        bodyError = std::move(piece.error);
        return CURL_READFUNC_ABORT;
    }
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Transfer::Exchange*>(user);
    return exchange->onHeaderLine({data, size * count}) ? size * count : 0;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer::Exchange*>(user)->onBody({data, size * count});
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer::Exchange*>(user)->onRead(buffer, size * count);
}

// libcurl rewinds when it resends on a fresh connection; a streamed body can only
// start over when none of it has been read yet.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* exchange = static_cast<Transfer::Exchange*>(user);
    const bool atStart = offset == 0 && origin == SEEK_SET && exchange->client.bodyConsumed() == 0;
    return atStart ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

void setMethodAndBody(CURL* easy, const OutgoingRequest& request, Transfer::Exchange& exchange) {
    const bool hasBody = request.body || request.streamedBody;
    if (!hasBody) {
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        return;
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.client.bodyLength()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange);
    }
}

}  // namespace

Transfer::Transfer(UpstreamMulti& multi, const OutgoingRequest& request, ReplyWriter& out, ClientSide& client,
                   std::string upstreamName)
    : multi_(multi), easy_(multi.takeHandle()),
      exchange_(std::make_unique<Exchange>(out, client, std::move(upstreamName))) {
    exchange_->transfer = this;
    if (!easy_) return;
    setOutgoingDefaults(easy_, request.loopback);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bytes pass as the upstream sent them
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, exchange_->errorText);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, exchange_.get());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, exchange_.get());
    setMethodAndBody(easy_, request, *exchange_);
    exchange_->headers = headerList(request, request.body || request.streamedBody);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, exchange_->headers.get());
}

Transfer::~Transfer() {
    abandon();
    if (easy_) {
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        multi_.returnHandle(easy_);
    }
}

void Transfer::start(Done done) {
    done_ = std::move(done);
    if (!easy_) {
        transferDone(CURLE_OUT_OF_MEMORY);
        return;
    }
    running_ = true;
    multi_.start(easy_, *this);
}

void Transfer::abandon() {
    if (!running_) return;
    running_ = false;
    multi_.abandon(easy_);
}

void Transfer::resumeReceiving() {
    if (!running_ || !exchange_->receivePaused) return;
    exchange_->receivePaused = false;
    applyPause();
}

void Transfer::resumeSending() {
    if (!running_ || !exchange_->sendPaused) return;
    exchange_->sendPaused = false;
    applyPause();
}

void Transfer::applyPause() {
    const int mask = (exchange_->receivePaused ? CURLPAUSE_RECV : 0) | (exchange_->sendPaused ? CURLPAUSE_SEND : 0);
    curl_easy_pause(easy_, mask);
}

void Transfer::roundEnded() {
    if (running_) exchange_->flushHead();
}

void Transfer::transferDone(CURLcode result) {
    running_ = false;
    Exchange& exchange = *exchange_;
    const auto outcome = [&]() -> ForwardOutcome {
        if (exchange.clientFailed) return ForwardOutcome::CloseConnection;
        if (result == CURLE_OK && !exchange.headSent) {
            result = CURLE_RECV_ERROR;  // the upstream closed before its head ended
            exchange.failure = "the reply head was cut off";
        }
        if (result == CURLE_OK) {
            if (!exchange.flushHead()) return ForwardOutcome::CloseConnection;
            exchange.out.writeTrailers(exchange.trailers);
            return ForwardOutcome::Complete;
        }
        const std::string reason = !exchange.failure.empty()     ? exchange.failure
                                   : !exchange.bodyError.empty() ? exchange.bodyError
                                   : exchange.errorText[0] != '\0' ? std::string(exchange.errorText)
                                                                   : std::string(curl_easy_strerror(result));
        if (exchange.headSent) {
            logLine("upstream " + exchange.upstreamName + ": reply broke off: " + reason);
            return ForwardOutcome::CloseConnection;
        }
        writeUpstreamError(exchange.out, exchange.upstreamName, reason);
        return ForwardOutcome::ErrorReply;
    }();
    if (done_) done_(outcome);
}

}  // namespace zemtra
