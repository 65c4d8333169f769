/*
 * Connects to an upstream with libcurl, then carries out the upgrade exchange by hand on that
 * connection. tunnel sends the request head and the client's leftover bytes, collects the reply
 * head, passes it on, and then copies bytes: both ways after a 101, otherwise from the upstream
 * only. It blocks its thread to the end; each poll lasts at most kPollMs, so that the loops can
 * look at the cancel flag. Errors before a reply head go through the reply writer, while the reply
 * itself is written straight to the client's socket.
 */
#include "zemtraproxy/upstream/curl/upgrade_tunnel.hpp"

#include <cerrno>
#include <memory>

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "zemtraproxy/upstream/error_reply.hpp"
#include "zemtraproxy/upstream/request_fields.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

namespace {

// Tested before each read, so the text can pass it by up to one 16 KiB buffer: at most 1048576 +
// 16384 = 1064960 bytes.
constexpr std::size_t kMaxReplyHead = 1 << 20;
constexpr int kPollMs = 500;  // how often a quiet tunnel looks at the cancel flag

// The result of one wait. With every flag false the wait timed out or was interrupted, and the
// caller simply loops.
struct Poll {
    bool clientReadable = false;
    bool upstreamReadable = false;
    bool upstreamWritable = false;
    bool failed = false;
};

// Waits up to kPollMs for the client (when given) to be readable and the upstream to be
// readable, or writable when asked.
Poll waitForSockets(curl_socket_t client, curl_socket_t upstream, bool wantUpstreamWrite) {
#ifdef _WIN32
    WSAPOLLFD fds[2] = {{upstream, static_cast<SHORT>(wantUpstreamWrite ? POLLWRNORM : POLLRDNORM), 0},
                        {client, POLLRDNORM, 0}};
    const int n = WSAPoll(fds, client == CURL_SOCKET_BAD ? 1 : 2, kPollMs);
    const bool interrupted = false;
#else
    // The upstream comes first so that a count of 1 leaves the client out when no client socket is
    // given.
    pollfd fds[2] = {{upstream, static_cast<short>(wantUpstreamWrite ? POLLOUT : POLLIN), 0}, {client, POLLIN, 0}};
    const int n = ::poll(fds, client == CURL_SOCKET_BAD ? 1 : 2, kPollMs);
    const bool interrupted = n < 0 && errno == EINTR;
#endif
    Poll result;
    if (n < 0) {
        // A signal that interrupts the poll is no failure; the caller checks its flag and waits
        // again.
        result.failed = !interrupted;
        return result;
    }
    // Any event counts, errors and hang-ups included: the read or write that follows then meets
    // the failure and reports it.
    result.upstreamReadable = !wantUpstreamWrite && fds[0].revents != 0;
    result.upstreamWritable = wantUpstreamWrite && fds[0].revents != 0;
    result.clientReadable = client != CURL_SOCKET_BAD && fds[1].revents != 0;
    return result;
}

// Borrows the connected handle, its socket and the client; all three must outlive it. Upstream
// bytes go through libcurl, which applies TLS where needed, while the raw upstream socket serves
// only for waiting.
class Tunnel {
public:
    Tunnel(CURL* easy, curl_socket_t upstream, TunnelClient& client) : easy_(easy), upstream_(upstream), client_(client) {}

    // Sends all bytes upstream; false when the upstream or the tunnel is gone.
    bool sendUpstream(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t sent = 0;
            const CURLcode rc = curl_easy_send(easy_, bytes.data(), bytes.size(), &sent);
            if (rc == CURLE_AGAIN) {
                // A wait that times out is not a failure, so a stalled upstream is retried until
                // it takes bytes or the client is cancelled.
                if (client_.cancelled || waitForSockets(CURL_SOCKET_BAD, upstream_, true).failed) return false;
                continue;
            }
            if (rc != CURLE_OK) return false;
            // libcurl may take only part: if 10000 bytes are offered and 4000 go out, the loop
            // goes on with the other 6000.
            bytes.remove_prefix(sent);
        }
        return true;
    }

    // Reads what the upstream has; 0 at its end or on failure, -1 when nothing is ready yet.
    long receiveUpstream(char* buffer, std::size_t size) {
        std::size_t received = 0;
        const CURLcode rc = curl_easy_recv(easy_, buffer, size, &received);
        if (rc == CURLE_AGAIN) return -1;
        // A successful read of zero bytes is the end of the stream, so end and failure look the
        // same to callers.
        return rc == CURLE_OK ? static_cast<long>(received) : 0;
    }

    bool sendClient(std::string_view bytes) {
        while (!bytes.empty()) {
#ifdef _WIN32
            const int n = ::send(client_.socket, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
            // Without this flag, writing to a client that has closed would raise SIGPIPE, which by
            // default ends the process.
            const auto n = ::send(client_.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads the upstream's reply head (and whatever came after it in the same reads).
    bool readReplyHead(std::string& received, std::size_t& headEnd) {
        char buffer[16 * 1024];
        for (;;) {
            // Searches the whole text each time, because the blank line may be split between two
            // reads, "\r\n" in one and "\r\n" in the next.
            headEnd = received.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // Steps past the four characters found: a blank line found at 120 gives 124, where
                // the first byte after the head would be.
                headEnd += 4;
                return true;
            }
            if (received.size() > kMaxReplyHead || client_.cancelled) return false;
            // Tries to read before waiting, since libcurl may already hold decrypted bytes that
            // the socket no longer shows as readable.
            const long n = receiveUpstream(buffer, sizeof buffer);
            if (n == 0) return false;
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (waitForSockets(CURL_SOCKET_BAD, upstream_, false).failed) return false;
        }
    }

    // Moves bytes both ways until either side closes or the tunnel is cancelled.
    void relay(bool fromClientToo) {
        // One buffer serves both directions, because each piece is sent completely before the next
        // read. A slow receiver on one side therefore holds up the other direction too.
        char buffer[32 * 1024];
        while (!client_.cancelled) {
            const Poll ready = waitForSockets(fromClientToo ? client_.socket : CURL_SOCKET_BAD, upstream_, false);
            if (ready.failed) return;
            if (ready.upstreamReadable) {
                const long n = receiveUpstream(buffer, sizeof buffer);
                // A result of -1 is no reason to stop: the socket can be readable with only part
                // of a TLS record there, which yields no bytes yet.
                if (n == 0 || (n > 0 && !sendClient({buffer, static_cast<std::size_t>(n)}))) return;
            }
            if (fromClientToo && ready.clientReadable) {
                const auto n = ::recv(client_.socket, buffer, sizeof buffer, 0);
                // A close by the client ends the relay at once, without waiting for more from the
                // upstream.
                if (n <= 0 || !sendUpstream({buffer, static_cast<std::size_t>(n)})) return;
            }
        }
    }

private:
    CURL* easy_;
    curl_socket_t upstream_;
    TunnelClient& client_;
};

std::string requestHead(const OutgoingRequest& request, std::string_view target) {
    // Written out by hand because a connect-only handle sends no HTTP request of its own.
    std::string head = request.method + " " + std::string(target) + " HTTP/1.1\r\nHost: " + request.host + "\r\n";
    forEachForwardedField(request.clientHeaders, request.clientAddress,
                          [&](std::string_view name, std::string_view value) {
                              head.append(name).append(": ").append(value).append("\r\n");
                          });
    // Whatever body the client sent past the head goes upstream as it came, framed as it said.
    for (const auto length : request.clientHeaders.values("Content-Length")) {
        head.append("Content-Length: ").append(length).append("\r\n");
    }
    // "close" makes a reply other than 101 end with the connection, which ends the relay.
    head.append("Upgrade: ").append(request.clientHeaders.get("Upgrade")).append("\r\n");
    head += "Connection: Upgrade, close\r\n\r\n";
    return head;
}

// Returning non-zero makes libcurl abort, which lets a cancel end curl_easy_perform while it is
// still connecting.
int onProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

ForwardOutcome tunnel(const OutgoingRequest& request, std::string_view requestTarget, TunnelClient& client,
                      ReplyWriter& out, const std::string& upstreamName) {
    EasyHandle easy = newEasyHandle();
    if (!easy) {
        writeUpstreamError(out, upstreamName, "cannot create an HTTP transfer handle");
        return ForwardOutcome::ErrorReply;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    setOutgoingDefaults(easy.get(), request.loopback);
    curl_easy_setopt(easy.get(), CURLOPT_URL, request.url.c_str());
    // Makes perform stop once the connection is ready, TLS included, and leaves it open for
    // curl_easy_send and curl_easy_recv.
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    // The Upgrade field belongs to HTTP/1.1, so the TLS handshake must not settle on HTTP/2.
    curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorText);
    // Progress reports are off by default, and without this onProgress would not be called.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &client.cancelled);

    const CURLcode connected = curl_easy_perform(easy.get());
    curl_socket_t upstream = CURL_SOCKET_BAD;
    // The socket still belongs to the handle; closing it here would pull it from under libcurl.
    if (connected == CURLE_OK) curl_easy_getinfo(easy.get(), CURLINFO_ACTIVESOCKET, &upstream);
    if (connected != CURLE_OK || upstream == CURL_SOCKET_BAD) {
        writeUpstreamError(out, upstreamName, errorText[0] ? errorText : curl_easy_strerror(connected));
        return ForwardOutcome::ErrorReply;
    }

    Tunnel link(easy.get(), upstream, client);
    std::string received;
    std::size_t headEnd = 0;
    // The order is fixed: the leftover bytes follow the head they belong to, and the reply is read
    // last. The first step that fails skips the rest; an empty leftover sends nothing and
    // succeeds.
    if (!link.sendUpstream(requestHead(request, requestTarget)) || !link.sendUpstream(client.leftover) ||
        !link.readReplyHead(received, headEnd)) {
        // A cancelled client gets no error text, just the close.
        if (!client.cancelled) writeUpstreamError(out, upstreamName, "no reply head to the upgrade request");
        return ForwardOutcome::CloseConnection;
    }
    // The head passes as the upstream sent it: on 101 its Upgrade and Connection fields are
    // what the client needs to see.
    if (!link.sendClient(received)) return ForwardOutcome::CloseConnection;
    const bool switched = received.starts_with("HTTP/1.1 101") || received.starts_with("HTTP/1.0 101");
    // Without a 101 the client's socket is neither watched nor read, so its further bytes never
    // reach an upstream that did not switch.
    link.relay(switched);
    return ForwardOutcome::CloseConnection;
}

}  // namespace zemtra
