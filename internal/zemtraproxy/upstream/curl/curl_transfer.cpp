/*
 * Runs one client request as an asynchronous libcurl transfer and streams the reply back. The
 * constructor takes a handle from the multi and sets it up, and start hands it over; libcurl then
 * calls back with header lines, body bytes and requests for upload data, which CallbackState
 * passes to the relay and the client side. When the client cannot keep up in one direction, the
 * callback pauses it until resumeReceiving or resumeSending. A run ends either in transferDone,
 * which reports an outcome, or in abandon, which reports none.
 */
#include "zemtraproxy/upstream/curl/curl_transfer.hpp"

#include <charconv>

#include <curl/curl.h>

#include "zemtraproxy/upstream/error_reply.hpp"
#include "zemtraproxy/upstream/request_fields.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"
#include "zemtraproxy/upstream/reply_relay.hpp"

namespace zemtra {

namespace {

HeaderLines headerList(const OutgoingRequest& request, bool hasBody) {
    HeaderLines list;
    const Headers headers = forwardedFields(request.clientHeaders, request.clientAddress);
    for (const auto& [name, value] : headers) {
        // "Name:" would delete the field in libcurl; "Name;" sends it empty.
        list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    list.add("Host: " + request.host);
    // Fields libcurl would add on its own, which the client did not send.
    list.add("Expect:");
    if (!headers.has("Accept")) list.add("Accept:");
    // For a POST libcurl would otherwise claim a form-encoded body.
    if (hasBody && !headers.has("Content-Type")) list.add("Content-Type:");
    return list;
}

}  // namespace

// One request and its reply, as seen from libcurl's callbacks.
struct CurlTransfer::CallbackState {
    CallbackState(ReplyWriter& out, ClientSide& client, std::string upstreamName)
        : relay(out, std::move(upstreamName)), client(client) {}

    // Holds the reply's progress; libcurl's callbacks feed it and transferDone finishes it.
    ReplyRelay relay;
    ClientSide& client;
    CurlTransfer* transfer = nullptr;

    // Why reading the client's body failed; transferDone prefers it to libcurl's text, which would
    // only speak of an aborted callback.
    std::string bodyError;
    // Set just before a callback returns a pause code and cleared on resuming. The two flags
    // together give the mask in applyPause.
    bool receivePaused = false;
    bool sendPaused = false;
    // libcurl keeps only a pointer to this list and to errorText, so both live here for as long as
    // the transfer.
    HeaderLines headers;
    char errorText[CURL_ERROR_SIZE] = {};

    // Header lines of the reply, then (after the body) of its trailers.
    bool onHeaderLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {  // a status line: a new head begins
            const auto space = line.find(' ');
            int code = 0;
            // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and 9
            // to 11 are parsed as 200. "HTTP/2 200" has no reason phrase and just fits: space at
            // 6, length 10. A line too short leaves the code at 0.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
            }
            relay.beginHead(code);
            return true;
        }
        // The order matters: the "\r" of "\r\n" is last only once the "\n" is gone.
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {  // the end of a head, or of the trailers
            // With the head already sent, this blank line closes the trailers and there is nothing
            // to do.
            if (relay.headSent()) return true;
            if (!relay.endHead()) return false;
            // Defers flushHead to roundEnded, which the multi calls after libcurl has returned
            // from its socket action.
            if (relay.headSent()) transfer->multi_.callAfterRound(*transfer);
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return relay.field({}, line);  // refused
        return relay.field(line.substr(0, colon), line.substr(colon + 1));
    }

    std::size_t onBody(std::string_view bytes) {
        if (relay.clientFailed()) return CURL_WRITEFUNC_ERROR;
        // Nothing of this piece has been passed on yet, so its being delivered again does not
        // duplicate bytes.
        if (client.congested()) {
            receivePaused = true;  // libcurl hands the same bytes again on resuming
            return CURL_WRITEFUNC_PAUSE;
        }
        return relay.body(bytes) ? bytes.size() : CURL_WRITEFUNC_ERROR;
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
    auto* state = static_cast<CurlTransfer::CallbackState*>(user);
    // libcurl takes any count other than the full one as a failure, so 0 ends the transfer when
    // the relay refuses a line.
    return state->onHeaderLine({data, size * count}) ? size * count : 0;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<CurlTransfer::CallbackState*>(user)->onBody({data, size * count});
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    return static_cast<CurlTransfer::CallbackState*>(user)->onRead(buffer, size * count);
}

// libcurl rewinds when it resends on a fresh connection; a streamed body can only
// start over when none of it has been read yet.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* state = static_cast<CurlTransfer::CallbackState*>(user);
    const bool atStart = offset == 0 && origin == SEEK_SET && state->client.bodyConsumed() == 0;
    return atStart ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

void setMethodAndBody(CURL* easy, const OutgoingRequest& request, CurlTransfer::CallbackState& state) {
    const bool hasBody = request.body || request.streamedBody;
    // With no body, GET and HEAD need their own options: NOBODY is what keeps libcurl from waiting
    // for a body after a HEAD reply. CUSTOMREQUEST changes only the method's name, not how the
    // transfer behaves.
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
    // POST makes libcurl send a body and CUSTOMREQUEST then replaces just the word, so a PUT is a
    // POST transfer under the name PUT.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // libcurl does not copy these bytes; they must stay in place until the transfer ends. The
        // explicit size above lets the body contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.client.bodyLength()));
        // With no POSTFIELDS set, libcurl pulls the body from onRead. A reused handle has none
        // left over, because takeHandle resets it.
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &state);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &state);
    }
}

}  // namespace

CurlTransfer::CurlTransfer(UpstreamMulti& multi, const OutgoingRequest& request, ReplyWriter& out,
                           ClientSide& client, std::string upstreamName)
    : multi_(multi), easy_(multi.takeHandle()),
      state_(std::make_unique<CallbackState>(out, client, std::move(upstreamName))) {
    // onHeaderLine reaches the multi through this pointer, so it must be set before any callback
    // can run.
    state_->transfer = this;
    // A missing handle is not reported here; start does so through its callback.
    if (!easy_) return;
    setOutgoingDefaults(easy_, request.loopback);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Keeps "/../" and "/./" in the path as the client wrote them instead of letting libcurl fold
    // them.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 90L);
    // Offers HTTP/2 during the TLS handshake only; plain http stays on HTTP/1.1.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bytes pass as the upstream sent them
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, state_->errorText);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, state_.get());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, state_.get());
    setMethodAndBody(easy_, request, *state_);
    state_->headers = headerList(request, request.body || request.streamedBody);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, state_->headers.get());
}

CurlTransfer::~CurlTransfer() {
    // The handle must leave the multi before it joins the spare ones, where another transfer may
    // take it.
    abandon();
    if (easy_) {
        // The handle can outlive state_, and libcurl may write to the buffer as late as its
        // cleanup.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        multi_.returnHandle(easy_);
    }
}

void CurlTransfer::start(Done done) {
    done_ = std::move(done);
    if (!easy_) {
        // Here the callback runs before start returns, so callers must be ready for that.
        transferDone(CURLE_OUT_OF_MEMORY);
        return;
    }
    running_ = true;
    multi_.start(easy_, *this);
}

void CurlTransfer::abandon() {
    if (!running_) return;
    running_ = false;
    multi_.abandon(easy_);
}

void CurlTransfer::resumeReceiving() {
    if (!running_ || !state_->receivePaused) return;
    // Cleared before applyPause because curl_easy_pause may deliver held data at once, and onBody
    // may then set the flag again.
    state_->receivePaused = false;
    applyPause();
}

void CurlTransfer::resumeSending() {
    if (!running_ || !state_->sendPaused) return;
    state_->sendPaused = false;
    applyPause();
}

void CurlTransfer::applyPause() {
    // curl_easy_pause sets both directions in one call. If receiving resumes while sending still
    // waits, the mask must be CURLPAUSE_SEND; a plain 0 would restart both.
    const int mask = (state_->receivePaused ? CURLPAUSE_RECV : 0) | (state_->sendPaused ? CURLPAUSE_SEND : 0);
    curl_easy_pause(easy_, mask);
}

void CurlTransfer::roundEnded() {
    if (running_) state_->relay.flushHead();
}

void CurlTransfer::transferDone(int curlCode) {
    const auto result = static_cast<CURLcode>(curlCode);
    // The multi has already removed the handle by now, so a destructor run from the callback finds
    // nothing to abandon.
    running_ = false;
    CallbackState& state = *state_;
    std::string error;
    if (result != CURLE_OK) {
        error = !state.bodyError.empty() ? state.bodyError : curlErrorText(result, state.errorText);
    }
    const ForwardOutcome outcome = state.relay.finish(error);
    // The owner may destroy the transfer from inside `done`.
    if (auto done = std::move(done_)) done(outcome);
}

}  // namespace zemtra
