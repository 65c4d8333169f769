#include "zemtraproxy/forwarder.hpp"

#include <array>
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

SessionLease::~SessionLease() {
    if (session_) pool_.release(origin_, std::move(session_));
}

UpstreamSession& SessionLease::acquire(const std::string& origin) {
    std::lock_guard lock(mu_);
    if (session_ && origin_ != origin) pool_.release(origin_, std::move(session_));
    if (!session_) {
        session_ = pool_.acquire(origin);
        origin_ = origin;
    }
    return *session_;
}

void SessionLease::wakeup() {
    std::lock_guard lock(mu_);
    if (session_) session_->wakeup();
}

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

// One request and its reply, as seen from libcurl's callbacks.
struct Exchange {
    const OutgoingRequest& request;
    ReplyWriter& out;

    int status = 0;
    Headers upstreamHeaders;  // of the reply being received
    Headers trailers;
    bool headSent = false;
    bool headFlushed = false;
    bool clientFailed = false;
    Error bodyError;

    void sendHead() {
        Headers& reply = out.header();
        for (const auto& [name, value] : clientReplyHeaders(upstreamHeaders)) reply.add(name, value);
        out.writeHeader(status);
        headSent = true;
    }

    // The head goes out with the first body bytes, or before the transfer waits for them,
    // so a slow first event does not hold it back.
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
        const auto content = trimBlanks(line);
        if (content.empty()) {  // the end of a head, or of the trailers
            if (headSent || status == 0) return true;
            if (status >= 100 && status < 200) return true;  // interim reply; the final one follows
            sendHead();
            return !clientFailed;
        }
        Headers& target = headSent ? trailers : upstreamHeaders;
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return true;
        target.add(std::string(trimBlanks(content.substr(0, colon))), std::string(trimBlanks(content.substr(colon + 1))));
        return true;
    }

    bool onBody(std::string_view bytes) {
        if (!headSent) sendHead();
        if (clientFailed) return false;
        headFlushed = true;
        if (out.write(bytes) || out.flush()) {
            clientFailed = true;
            return false;
        }
        return true;
    }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    return exchange->onHeaderLine({data, size * count}) ? size * count : 0;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    return exchange->onBody({data, size * count}) ? size * count : CURL_WRITEFUNC_ERROR;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto n = exchange->request.stream->read(buffer, size * count, exchange->bodyError);
    return exchange->bodyError ? CURL_READFUNC_ABORT : n;
}

// libcurl rewinds when it resends on a fresh connection; a streamed body can only
// start over when none of it has been read yet.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* exchange = static_cast<Exchange*>(user);
    const bool atStart = offset == 0 && origin == SEEK_SET && exchange->request.stream->consumed() == 0;
    return atStart ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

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

void setMethodAndBody(CURL* easy, const OutgoingRequest& request, Exchange& exchange) {
    const bool hasBody = request.body || request.stream;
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
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream->length()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange);
    }
}

// Why a transfer failed, for the log and the error reply.
std::string failureText(const Exchange& exchange, CURLcode result, const char* errorText) {
    if (exchange.bodyError) return exchange.bodyError.message();
    if (result == CURLE_ABORTED_BY_CALLBACK) return "request canceled: the client went away or the proxy stopped";
    return errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
}

}  // namespace

ForwardOutcome forward(const OutgoingRequest& request, ReplyWriter& out, const std::string& upstreamName,
                       ForwardContext& context) {
    UpstreamSession& session = context.lease.acquire(context.origin);
    CURL* easy = session.prepare();
    Exchange exchange{request, out};
    char errorText[CURL_ERROR_SIZE] = {};

    setOutgoingDefaults(easy, request.loopback);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bytes pass as the upstream sent them
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    setMethodAndBody(easy, request, exchange);
    const Slist headers = headerList(request, request.body || request.stream);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result =
        session.run(context.cancelled, context.clientSocket, [&exchange] { return exchange.flushHead(); });
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);  // errorText leaves scope

    if (exchange.clientFailed) return ForwardOutcome::CloseConnection;
    if (result == CURLE_OK) {
        if (!exchange.headSent) exchange.sendHead();  // a reply without body bytes
        if (!exchange.flushHead()) return ForwardOutcome::CloseConnection;
        out.writeTrailers(exchange.trailers);
        return ForwardOutcome::Complete;
    }
    const std::string reason = failureText(exchange, result, errorText);
    if (exchange.headSent) {
        if (result != CURLE_ABORTED_BY_CALLBACK) logLine("upstream " + upstreamName + ": reply broke off: " + reason);
        return ForwardOutcome::CloseConnection;
    }
    writeUpstreamError(out, upstreamName, reason);
    return result == CURLE_ABORTED_BY_CALLBACK ? ForwardOutcome::CloseConnection : ForwardOutcome::ErrorReply;
}

}  // namespace zemtra
