#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace zemtra {

// One reusable road to an upstream: a transfer handle and the multi handle that keeps its
// connection, so a session put back idle keeps the connection open for the next request.
class UpstreamSession {
public:
    explicit UpstreamSession(CURLSH* share);
    ~UpstreamSession();
    UpstreamSession(const UpstreamSession&) = delete;
    UpstreamSession& operator=(const UpstreamSession&) = delete;

    // The handle to set up before run(); options of the previous request are reset.
    CURL* prepare();

    // Runs the prepared transfer to its end. It stops early when `cancelled` is set (and
    // wakeup() called), when watchFd (a client socket, -1 for none) shows its peer gone, or
    // when beforeWait, called each time the transfer is about to wait, returns false.
    // Returns the transfer's result; CURLE_ABORTED_BY_CALLBACK when stopped early.
    CURLcode run(const std::atomic<bool>& cancelled, curl_socket_t watchFd, const std::function<bool()>& beforeWait);

    // Interrupts a run() in progress from any thread.
    void wakeup();

    std::chrono::steady_clock::time_point idleSince;

private:
    CURLM* multi_;
    CURL* easy_;
};

// The connection pool of one proxy run: idle sessions by upstream origin.
class UpstreamPool {
public:
    UpstreamPool();
    ~UpstreamPool();
    UpstreamPool(const UpstreamPool&) = delete;
    UpstreamPool& operator=(const UpstreamPool&) = delete;

    std::unique_ptr<UpstreamSession> acquire(const std::string& origin);
    // Keeps the session for reuse, within the idle limits; a session that failed mid-transfer
    // should be dropped instead (just destroy it).
    void release(const std::string& origin, std::unique_ptr<UpstreamSession> session);

    static constexpr std::size_t kMaxIdle = 100;
    static constexpr std::size_t kMaxIdlePerOrigin = 32;
    static constexpr std::chrono::seconds kIdleTimeout{90};

private:
    void dropExpiredLocked(std::chrono::steady_clock::time_point now);

    // The shared TLS-session cache. Connections are not shared across threads (libcurl does
    // not support that), and each session keeps its own name cache: a shared one takes its
    // lock on every request.
    CURLSH* share_;
    std::mutex shareLocks_[CURL_LOCK_DATA_LAST];

    std::mutex mu_;
    std::map<std::string, std::vector<std::unique_ptr<UpstreamSession>>> idle_;  // oldest first
    std::size_t idleCount_ = 0;
};

// Once per process, before any transfer handle exists.
void initCurl();

}  // namespace zemtra
