/*
 * Sends an HTTP request and blocks the calling thread until the reply is in, the transfer fails or
 * a stop token ends it. send() checks the headers, takes an idle session or makes one, sets its
 * options and drives its multi handle in a perform-and-poll loop. Meanwhile the callbacks write
 * into the caller's reply through a Receiving on send()'s stack. The outcome is then sorted into
 * cancelled, received, broken after the head, or failed before it, and the session returns to the
 * mutex-guarded idle stack unless the call was stopped.
 */
#include "zemtraproxy/upstream/curl/blocking_client.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"
#include "zemtraproxy/upstream/upstream_url.hpp"

namespace zemtra {

namespace {

constexpr std::size_t kMaxIdleSessions = 16;

// The length 3 is given because the NUL would otherwise end the literal early. A line break in a
// name or value would start another header line.
bool hasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A URL that does not parse counts as not loopback.
bool loopbackUrl(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    return parsed && isLoopbackHost(parsed->encoded_host_and_port());
}

// What libcurl's callbacks fill in during one call.
struct Receiving {
    HttpReply& reply;
    std::size_t cap;
    bool capped = false;
    bool headDone = false;
};

// noexcept because an exception must not pass through libcurl's C frames; returning a count other
// than the one received makes libcurl end the transfer instead.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& in = *static_cast<Receiving*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {  // a new head: an interim one, or after a redirect
        in.headDone = false;
        // Keeps what follows the protocol: "HTTP/1.1 404 Not Found" leaves "404 Not Found", and an
        // HTTP/2 line with no reason leaves "200".
        const auto space = line.find(' ');
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
        try {
            in.reply.statusText.assign(line);
        } catch (...) {
            return 0;
        }
    } else if ((line == "\r\n" || line == "\n") && !in.headDone) {  // not the end of trailers
        in.headDone = true;
        in.reply.headArrived = std::chrono::steady_clock::now();
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& in = *static_cast<Receiving*>(user);
    const std::size_t n = size * count;
    // The body never exceeds the cap, so this cannot wrap. With a cap of 10, 8 bytes held and 5
    // arriving, room is 2: two are kept and the transfer ends. A body of exactly 10 is not marked
    // as capped.
    const std::size_t room = in.cap - in.reply.body.size();
    try {
        if (n > room) {
            in.reply.body.append(data, room);
            in.capped = true;
            return 0;  // ends the transfer; the cut is not an error
        }
        in.reply.body.append(data, n);
    } catch (...) {
        return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    return n;
}

}  // namespace

// A transfer handle in a multi handle of its own: the multi can be woken from another
// thread, and its cache keeps the connections for the next call.
class BlockingClient::Session {
public:
    Session() : multi_(curl_multi_init()), easy_(newEasyHandle()) {}
    ~Session() {
        if (multi_) curl_multi_cleanup(multi_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool usable() const { return multi_ != nullptr && easy_ != nullptr; }
    CURLM* multi() const { return multi_; }
    CURL* easy() const { return easy_.get(); }

private:
    CURLM* multi_;
    EasyHandle easy_;  // cleaned up before the multi that last held it
};

struct BlockingClient::Idle {
    std::mutex mu;
    std::vector<std::unique_ptr<Session>> sessions;
};

BlockingClient::BlockingClient(Options options) : options_(options), idle_(std::make_unique<Idle>()) { initCurl(); }

BlockingClient::~BlockingClient() = default;

std::unique_ptr<BlockingClient::Session> BlockingClient::take() {
    {
        std::lock_guard lock(idle_->mu);
        if (!idle_->sessions.empty()) {
            // The session used last is taken first, as its connections are the likeliest to be
            // still open.
            auto session = std::move(idle_->sessions.back());
            idle_->sessions.pop_back();
            curl_easy_reset(session->easy());  // options go, connections stay
            return session;
        }
    }
    return std::make_unique<Session>();
}

void BlockingClient::giveBack(std::unique_ptr<Session> session) {
    std::lock_guard lock(idle_->mu);
    // Past the limit the session is destroyed on return, which closes its connections.
    if (idle_->sessions.size() < kMaxIdleSessions) idle_->sessions.push_back(std::move(session));
}

Error BlockingClient::send(const HttpRequest& request, HttpReply& reply, std::stop_token stop) {
    if (request.url.find('\0') != std::string::npos) return Error("invalid URL: contains a NUL byte");
    HeaderLines headers;
    bool listed = true;
    for (const auto& [name, value] : request.headers) {
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) return Error("invalid value for the " + name + " header");
        // libcurl's notation: "Name;" sends the header with an empty value, whereas "Name:" would
        // remove it.
        listed = listed && headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Empty values delete the fields libcurl would add on its own.
    listed = listed && headers.add("Accept:") && headers.add("Expect:");
    if (!listed) return Error("out of memory building the request headers");
    if (stop.stop_requested()) return Error("request cancelled", std::make_error_code(std::errc::operation_canceled));

    std::unique_ptr<Session> session;
    try {
        session = take();
    } catch (const std::bad_alloc&) {
    }
    // Covers both a failed allocation, which leaves the pointer null, and a session whose handles
    // could not be made.
    if (!session || !session->usable()) return Error("cannot create an HTTP transfer handle");
    CURL* easy = session->easy();

    reply = HttpReply{};
    Receiving in{reply, request.bodyCap};
    char errorText[CURL_ERROR_SIZE] = {};
    setOutgoingDefaults(easy, loopbackUrl(request.url));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Otherwise libcurl would resolve "/../" and "/./" in the path before sending.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Bounds the whole transfer, body included; libcurl takes 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // Replaces only the method word: a PUT still sends its body the way a POST does.
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // libcurl does not copy these bytes, so request.body must stay in place until the transfer
        // ends. The explicit size lets it contain NULs.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &in);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &in);

    CURLM* multi = session->multi();
    curl_multi_add_handle(multi, easy);
    // Atomic because the stop callback may run on another thread.
    std::atomic<bool> stopped{false};
    {
        // A stop wakes the wait below at once, whichever thread asks for it.
        std::stop_callback onStop(stop, [&] {
            stopped = true;
            curl_multi_wakeup(multi);
        });
        // If the stop came before the callback was registered, the callback runs at once and the
        // loop never starts. A wakeup sent between the check and the poll is not lost, as it makes
        // the next poll return immediately. Leaving this scope waits for a callback still running,
        // so none touches the multi handle later.
        int running = 1;
        while (!stopped) {
            if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    // Detaches the transfer but leaves its connection in the multi's cache for the next call.
    curl_multi_remove_handle(multi, easy);
    // The session outlives these locals in the idle stack.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    Error error;
    // Checked first, so a stop that arrives just as the transfer completes still reports a
    // cancelled request.
    if (stopped) {
        error = Error("request cancelled", std::make_error_code(std::errc::operation_canceled));
    } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && in.capped)) {
        // A body cut at the cap makes onBody return 0, which libcurl reports as a write error;
        // in.capped tells that case from a real one.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
        if (reply.statusText.empty()) reply.statusText = std::to_string(reply.status);
        char* location = nullptr;
        if (!options_.followRedirects && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            // Copied because the string belongs to the easy handle, which another call will reuse.
            reply.location = location;
        }
    } else if (in.headDone) {
        // Once the head is in, the call itself succeeds: the caller gets the status and the part
        // of the body received, with the failure in bodyError.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.bodyError = curlErrorText(result, errorText);
    } else {
        // Only a timeout gets an error code, so callers can tell it from other failures without
        // reading the text.
        const auto condition = result == CURLE_OPERATION_TIMEDOUT ? std::make_error_code(std::errc::timed_out)
                                                                  : std::error_code();
        error = Error(curlErrorText(result, errorText), condition);
    }
    if (!stopped) giveBack(std::move(session));  // a cut transfer leaves its connection in doubt
    return error;
}

}  // namespace zemtra
