#include "zemtraproxy/upstream/curl/upstream_multi.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <curl/curl.h>

#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxSpareHandles = 64;

#ifndef _WIN32
// Which socket a descriptor number stands for right now.
ino_t identity(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}
#endif

}  // namespace

// A socket of libcurl's, watched for the events libcurl asks for. libcurl sometimes closes
// a socket without saying so, and may then hand out the same number for a new one, or tell
// us to stop watching a number that is no longer its socket. So the loop watches a
// duplicate descriptor of its own (never a number someone else may hold) and checks that
// libcurl's number still names the same socket whenever libcurl speaks of it.
struct UpstreamMulti::Watch {
    Watch(asio::io_context& ioc, curl_socket_t fd) : socket(ioc), fd(fd) {}
    ~Watch() { end(); }

    bool open(curl_socket_t curlFd) {
        boost::system::error_code ec;
#ifdef _WIN32
        socket.assign(asio::ip::tcp::v4(), curlFd, ec);  // borrowed: Windows has no cheap duplicate
#else
        inode = identity(curlFd);
        const int own = ::fcntl(curlFd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        socket.assign(asio::ip::tcp::v4(), own, ec);
        if (ec) ::close(own);
#endif
        return !ec;
    }

    bool stillNames(curl_socket_t curlFd) const {
#ifdef _WIN32
        (void)curlFd;
        return true;
#else
        return identity(curlFd) == inode;
#endif
    }

    // Stops watching; pending waits end as aborted.
    void end() {
        gone = true;
        if (!socket.is_open()) return;
        boost::system::error_code ignored;
        const auto own = socket.release(ignored);
#ifndef _WIN32
        ::close(own);
#else
        (void)own;
#endif
    }

    asio::ip::tcp::socket socket;
    curl_socket_t fd;
#ifndef _WIN32
    ino_t inode = 0;
#endif
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
};

UpstreamMulti::UpstreamMulti(asio::io_context& ioc, CURLSH* share, long maxIdle)
    : ioc_(ioc), share_(share), multi_(curl_multi_init()), timer_(ioc) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxIdle);
}

UpstreamMulti::~UpstreamMulti() {
    shutdown();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
}

void UpstreamMulti::shutdown() {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);  // nothing may wait on the loop now
    for (CURL* easy : running_) curl_multi_remove_handle(multi_, easy);  // their owners free them
    running_.clear();
    curl_multi_cleanup(multi_);  // closes the cached connections
    multi_ = nullptr;
    while (!watches_.empty()) forget(watches_.begin()->first);
    timer_.cancel();
}

CURL* UpstreamMulti::takeHandle() {
    CURL* easy = nullptr;
    if (spare_.empty()) {
        easy = curl_easy_init();
        if (!easy) return nullptr;
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    } else {
        easy = spare_.back();
        spare_.pop_back();
        curl_easy_reset(easy);  // the share stays attached
    }
    return easy;
}

void UpstreamMulti::returnHandle(CURL* easy) {
    if (spare_.size() < kMaxSpareHandles) {
        spare_.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

void UpstreamMulti::start(CURL* easy, TransferListener& listener) {
    if (!multi_) return;  // shut down: the loop is ending and the owner goes with it
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &listener);
    running_.insert(easy);
    curl_multi_add_handle(multi_, easy);  // the timer callback schedules its first step
}

void UpstreamMulti::abandon(CURL* easy) {
    if (running_.erase(easy) == 0) return;
    TransferListener* listener = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &listener);
    std::erase(afterRound_, listener);
    curl_multi_remove_handle(multi_, easy);
}

void UpstreamMulti::callAfterRound(TransferListener& listener) {
    if (std::find(afterRound_.begin(), afterRound_.end(), &listener) == afterRound_.end()) {
        afterRound_.push_back(&listener);
    }
}

int UpstreamMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& multi = *static_cast<UpstreamMulti*>(self);
    auto found = multi.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found != multi.watches_.end()) multi.forget(fd);
        return 0;
    }
    if (found != multi.watches_.end() && !found->second->stillNames(fd)) {
        multi.forget(fd);  // closed behind our back; the number is a new socket now
        found = multi.watches_.end();
    }
    if (found == multi.watches_.end()) {
        auto watch = std::make_shared<Watch>(multi.ioc_, fd);
        if (!watch->open(fd)) return -1;
        found = multi.watches_.emplace(fd, std::move(watch)).first;
    }
    found->second->want = what;
    multi.arm(found->second);
    return 0;
}

void UpstreamMulti::forget(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    found->second->end();
    watches_.erase(found);
}

int UpstreamMulti::onTimer(CURLM*, long timeoutMs, void* self) {
    auto& multi = *static_cast<UpstreamMulti*>(self);
    // libcurl moves its timer on nearly every step. Setting ours costs a system call each
    // time, so a timer that would fire early is kept (libcurl then finds nothing due and
    // asks again), a cancelled one simply fires, and "now" is a posted call.
    if (timeoutMs < 0) return 0;
    if (timeoutMs == 0) {
        if (!multi.actSoon_) {
            multi.actSoon_ = true;
            asio::post(multi.ioc_, [&multi] {
                multi.actSoon_ = false;
                multi.act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (multi.timerPending_ && multi.timerDeadline_ <= deadline) return 0;
    multi.timerPending_ = true;
    multi.timerDeadline_ = deadline;
    multi.timer_.expires_at(deadline);
    multi.timer_.async_wait([&multi](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // moved earlier; the new wait counts
        multi.timerPending_ = false;
        multi.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void UpstreamMulti::arm(const std::shared_ptr<Watch>& watch) {
    const auto onReady = [this, watch](bool read, const boost::system::error_code& ec) {
        (read ? watch->reading : watch->writing) = false;
        if (watch->gone || ec == asio::error::operation_aborted) return;
        act(watch->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        if (!watch->gone) arm(watch);
    };
    if ((watch->want & CURL_POLL_IN) && !watch->reading) {
        watch->reading = true;
        watch->socket.async_wait(asio::socket_base::wait_read,
                                 [onReady](const boost::system::error_code& ec) { onReady(true, ec); });
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
        watch->writing = true;
        watch->socket.async_wait(asio::socket_base::wait_write,
                                 [onReady](const boost::system::error_code& ec) { onReady(false, ec); });
    }
}

void UpstreamMulti::act(curl_socket_t fd, int events) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    endRound();
}

void UpstreamMulti::endRound() {
    std::vector<TransferListener*> listeners;
    listeners.swap(afterRound_);
    for (auto* listener : listeners) listener->roundEnded();

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        TransferListener* listener = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &listener);
        running_.erase(easy);
        curl_multi_remove_handle(multi_, easy);
        if (listener) listener->transferDone(result);
    }
}

static_assert(CURL_LOCK_DATA_LAST <= 16, "TlsSessionShare needs a lock for every kind of shared data");

TlsSessionShare::TlsSessionShare() : share_(curl_share_init()) {
    initCurl();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<TlsSessionShare*>(self)->locks_[data].lock();
    });
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
        static_cast<TlsSessionShare*>(self)->locks_[data].unlock();
    });
}

TlsSessionShare::~TlsSessionShare() { curl_share_cleanup(share_); }

}  // namespace zemtra
