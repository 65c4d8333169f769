/*
 * Lends out libcurl sessions by origin so that later requests can reuse open connections. A caller
 * takes one with acquire(), sets up the handle from prepare(), calls run() and gives the session
 * back with release(). The sessions of a pool share its TLS-session cache, whose locks libcurl
 * takes through callbacks. The idle lists and their count are guarded by a separate mutex and must
 * change together.
 */
#include "zemtraproxy/upstream_pool.hpp"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace zemtra {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UpstreamSession::UpstreamSession(CURLSH* share) : multi_(curl_multi_init()), easy_(curl_easy_init()) {
    // Each session holds one upstream connection; the default (four per easy handle) would
    // keep stale extras around.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    // curl_easy_reset() leaves the share in place, so prepare() need not set it again.
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
}

UpstreamSession::~UpstreamSession() {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
}

CURL* UpstreamSession::prepare() {
    curl_easy_reset(easy_);  // keeps the live connection and the caches
    return easy_;
}

void UpstreamSession::wakeup() { curl_multi_wakeup(multi_); }

namespace {

// A readable client socket with nothing to read means the client closed its side.
bool peerGone(curl_socket_t fd) {
    char byte;
#ifdef _WIN32
    u_long pending = 0;
    if (::ioctlsocket(fd, FIONREAD, &pending) != 0) return true;
    if (pending > 0) return false;
    const int n = ::recv(fd, &byte, 1, MSG_PEEK);  // readable with nothing pending: closed
    return n <= 0;
#else
    // Peeking leaves the byte for whoever reads the next request. Zero means an orderly close;
    // EAGAIN or EINTR says nothing about the peer.
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
#endif
}

}  // namespace

CURLcode UpstreamSession::run(const std::atomic<bool>& cancelled, curl_socket_t watchFd,
                              const std::function<bool()>& beforeWait) {
    curl_multi_add_handle(multi_, easy_);
    CURLcode result = CURLE_OK;
    bool watching = watchFd != CURL_SOCKET_BAD;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        // Looked at before cancellation, so a transfer that finished in this round keeps its own
        // result.
        if (done || running == 0) break;
        if (cancelled.load(std::memory_order_acquire) || !beforeWait()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_waitfd client{watchFd, CURL_WAIT_POLLIN, 0};
        // wakeup() ends this wait early, even when called just before it starts; otherwise the
        // flag and beforeWait get another look after a second at most.
        if (curl_multi_poll(multi_, watching ? &client : nullptr, watching ? 1 : 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (watching && client.revents != 0) {
            if (peerGone(watchFd)) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // The unread bytes keep the socket readable, so each further poll would return at once
            // and the loop would spin.
            watching = false;  // a pipelined request waits in the socket; stop looking
        }
    }
    // The connection stays in the multi handle's cache, and the easy handle is free to be added
    // again by the next run().
    curl_multi_remove_handle(multi_, easy_);
    return result;
}

UpstreamPool::UpstreamPool() : share_(curl_share_init()) {
    initCurl();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Lock and unlock arrive as separate calls, so no guard object can span them. The plus sign
    // turns each lambda into the plain function pointer that a variadic call needs.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
                          static_cast<UpstreamPool*>(self)->shareLocks_[data].lock();
                      });
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
        static_cast<UpstreamPool*>(self)->shareLocks_[data].unlock();
    });
}

UpstreamPool::~UpstreamPool() {
    // Left to the members' own destruction, they would outlive the cleanup below. Sessions still
    // lent out hold the share as well and must be gone before the pool.
    idle_.clear();  // sessions first: they use the share
    curl_share_cleanup(share_);
}

std::unique_ptr<UpstreamSession> UpstreamPool::acquire(const std::string& origin) {
    {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        // Done before the lookup, so a session idle for 90 seconds or more is not handed out.
        dropExpiredLocked(now);
        auto it = idle_.find(origin);
        if (it != idle_.end() && !it->second.empty()) {
            auto session = std::move(it->second.back());  // the most recently used is warmest
            it->second.pop_back();
            --idleCount_;
            return session;
        }
    }
    return std::make_unique<UpstreamSession>(share_);
}

void UpstreamPool::release(const std::string& origin, std::unique_ptr<UpstreamSession> session) {
    const auto now = std::chrono::steady_clock::now();
    session->idleSince = now;
    // Declared before the lock, it is destroyed after the lock is released.
    std::unique_ptr<UpstreamSession> evicted;  // closed outside the lock
    std::lock_guard lock(mu_);
    dropExpiredLocked(now);
    auto& list = idle_[origin];
    if (list.size() >= kMaxIdlePerOrigin) return;  // session closes here
    // At 100 idle sessions one goes out and one comes in, so the total stays at 100.
    if (idleCount_ >= kMaxIdle) {
        // Make room by closing the oldest idle session of any origin.
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // Sessions are appended on release, so comparing the first of each list is enough.
            // Lists can be empty here: acquire() may have taken the last one, or the line above
            // has just created this origin's.
            if (!it->second.empty() &&
                (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince)) {
                oldest = it;
            }
        }
        if (oldest == idle_.end()) return;
        evicted = std::move(oldest->second.front());
        oldest->second.erase(oldest->second.begin());
        --idleCount_;
    }
    list.push_back(std::move(session));
    ++idleCount_;
}

void UpstreamPool::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        // Everything before the first fresh session goes: with idle times of 120, 95 and 10
        // seconds, two are closed and the count falls by two.
        const auto fresh = std::find_if(list.begin(), list.end(),
                                        [&](const auto& s) { return now - s->idleSince < kIdleTimeout; });
        idleCount_ -= static_cast<std::size_t>(fresh - list.begin());
        list.erase(list.begin(), fresh);
        // Erasing emptied origins keeps the map from growing with every origin ever used.
        it = list.empty() ? idle_.erase(it) : std::next(it);
    }
}

}  // namespace zemtra
