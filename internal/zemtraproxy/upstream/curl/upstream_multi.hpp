#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

// Told about its transfer by the multi handle, always on the loop's thread.
class TransferListener {
public:
    virtual ~TransferListener() = default;
    // The transfer ended; its handle is already out of the multi handle.
    virtual void transferDone(int curlCode) = 0;
    // libcurl has handled one round of socket events and will wait for the next.
    virtual void roundEnded() {}
};

// Runs the upstream transfers of one event loop: libcurl's multi-socket interface, with
// its sockets and timer watched by the loop's io_context. Idle upstream connections stay in
// the multi handle's cache, for the next transfer of any client on this loop.
class UpstreamMulti {
public:
    // maxIdle: idle upstream connections this loop keeps for reuse.
    UpstreamMulti(boost::asio::io_context& ioc, CURLSH* share, long maxIdle);
    ~UpstreamMulti();
    UpstreamMulti(const UpstreamMulti&) = delete;
    UpstreamMulti& operator=(const UpstreamMulti&) = delete;

    // A transfer handle with default options, fresh or reused.
    CURL* takeHandle();
    // Takes back a handle that is not running.
    void returnHandle(CURL* easy);

    void start(CURL* easy, TransferListener& listener);
    // Removes a running transfer; its listener hears nothing more.
    void abandon(CURL* easy);
    // The listener hears roundEnded() after the current round (once).
    void callAfterRound(TransferListener& listener);
    // Closes the idle connections and stops watching anything, so the loop can end. No
    // transfer may run then or start after.
    void shutdown();

private:
    struct Watch;

    static int onSocket(CURL* easy, CurlSocket fd, int what, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void forget(CurlSocket fd);
    void arm(const std::shared_ptr<Watch>& watch);
    void act(CurlSocket fd, int events);
    void endRound();

    boost::asio::io_context& ioc_;
    CURLSH* share_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    bool timerPending_ = false;
    std::chrono::steady_clock::time_point timerDeadline_;
    bool actSoon_ = false;
    std::unordered_map<CurlSocket, std::shared_ptr<Watch>> watches_;
    std::unordered_set<CURL*> running_;
    std::vector<TransferListener*> afterRound_;
    std::vector<CURL*> spare_;
};

// The TLS session cache that the loops of one run share.
class TlsSessionShare {
public:
    TlsSessionShare();
    ~TlsSessionShare();
    TlsSessionShare(const TlsSessionShare&) = delete;
    TlsSessionShare& operator=(const TlsSessionShare&) = delete;

    CURLSH* get() const { return share_; }

private:
    // One lock per kind of shared data libcurl names (curl_lock_data).
    static constexpr int kLockKinds = 16;

    CURLSH* share_;
    std::mutex locks_[kLockKinds];
};

}  // namespace zemtra
