/*
 * Makes TCP connections to plain HTTP upstreams on an event loop and keeps finished ones for
 * reuse. A link comes from take(), or from fresh() followed by connect(); its asynchronous ends
 * reach the current user until give() releases it and puts it on the idle list. There a pending
 * read watches the upstream, and one shared timer closes links idle too long. Completion handlers
 * hold their link by shared pointer, so it outlives its removal from the list.
 */
#include "zemtraproxy/upstream/http1/link_pool.hpp"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace zemtra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reply bytes read at a time; the buffer grows past it only for a long head.
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

UpstreamLink::UpstreamLink(asio::io_context& ioc, LinkPool& pool, std::string key)
    : socket_(ioc), pool_(pool), key_(std::move(key)) {}

void UpstreamLink::connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    auto& ioc = static_cast<asio::io_context&>(socket_.get_executor().context());
    connectTimer_ = std::make_unique<asio::steady_timer>(ioc, limit);
    connectTimer_->async_wait([self = shared_from_this(), limit](const boost::system::error_code& ec) {
        // connectTimer_ doubles as the mark that connecting is still open: a wait that expired
        // just before connected() reset it still arrives here without an error, and must not
        // report a second result.
        if (ec || !self->connectTimer_) return;
        self->connected("connecting to " + self->key_ + ": timed out after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    });

    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    unsigned number = 0;
    const auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number: "80a" stops at the a, and "70000" parses but is above
    // 65535. The user then hears onConnected from inside connect(), not later from the loop.
    if (bad != std::errc() || end != port.data() + port.size() || number > 65535) {
        connected("bad port in " + key_);
        return;
    }
    if (!ec) {  // an address as written: nothing to resolve
        connectTo(tcp::endpoint(address, static_cast<std::uint16_t>(number)));
        return;
    }
    resolver_ = std::make_unique<tcp::resolver>(ioc);
    resolver_->async_resolve(host, port, tcp::resolver::numeric_service,
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         const tcp::resolver::results_type& endpoints) {
                                 if (!self->connectTimer_) return;  // timed out or closed
                                 if (ec) {
                                     self->connected("resolving " + self->key_ + ": " + ec.message());
                                 } else {
                                     self->connectTo(endpoints);
                                 }
                             });
}

void UpstreamLink::connectTo(const tcp::resolver::results_type& endpoints) {
    asio::async_connect(socket_, endpoints,
                        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                            self->afterConnect(ec);
                        });
}

void UpstreamLink::connectTo(const tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint,
                          [self = shared_from_this()](const boost::system::error_code& ec) { self->afterConnect(ec); });
}

void UpstreamLink::afterConnect(const boost::system::error_code& ec) {
    if (!connectTimer_) return;  // timed out or closed meanwhile
    if (ec) {
        connected("connecting to " + key_ + ": " + ec.message());
        return;
    }
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    connected({});
}

// The one end of connecting: success, failure or the time limit, whichever comes first.
void UpstreamLink::connected(const std::string& error) {
    connectTimer_->cancel();
    connectTimer_.reset();
    resolver_.reset();
    // Closing comes before the call, so on failure the user meets a closed link; the call is last
    // because the user may let go of the link in it.
    if (!error.empty()) close();
    if (user_) user_->onConnected(error);
}

void UpstreamLink::read() {
    // A link taken from the pool can still have its idle read in flight; the next user's read()
    // then starts nothing, and that read's end goes to the new user.
    if (reading_ || !socket_.is_open()) return;
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                // Cleared before the user is called, since onRead may ask for the
                                // next read at once.
                                self->reading_ = false;
                                self->buffer_.commit(n);
                                if (self->user_) {
                                    self->user_->onRead(ec);
                                } else {
                                    self->pool_.lost(*self);
                                }
                            });
}

void UpstreamLink::write(std::array<asio::const_buffer, 3> pieces) {
    asio::async_write(socket_, pieces, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (self->user_) self->user_->onWritten(ec);
    });
}

void UpstreamLink::close() {
    if (connectTimer_) {
        connectTimer_->cancel();
        connectTimer_.reset();
    }
    if (resolver_) resolver_->cancel();
    resolver_.reset();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

LinkPool::LinkPool(asio::io_context& ioc, std::size_t maxIdle) : ioc_(ioc), maxIdle_(maxIdle), expiry_(ioc) {}

std::shared_ptr<UpstreamLink> LinkPool::take(const std::string& key) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key_ != key) continue;
        // Copied before remove() erases the list entry it comes from; the erase also invalidates
        // the iterator, so the loop cannot go on.
        auto link = *it;
        remove(*link);
        return link;
    }
    return nullptr;
}

std::shared_ptr<UpstreamLink> LinkPool::fresh(const std::string& key) {
    return std::make_shared<UpstreamLink>(ioc_, *this, key);
}

void LinkPool::give(std::shared_ptr<UpstreamLink> link) {
    link->release();
    if (closed_ || !link->open() || maxIdle_ == 0) {
        link->close();
        return;
    }
    if (idle_.size() >= maxIdle_) {
        auto oldest = idle_.front();
        remove(*oldest);
        oldest->close();
    }
    link->reused_ = true;
    link->idle_ = true;
    link->idleSince_ = std::chrono::steady_clock::now();
    // Appending with the current time keeps the list sorted by idleSince_, which eviction and
    // expiry rely on when they look only at the front.
    link->idleEntry_ = idle_.insert(idle_.end(), link);
    link->read();
    if (!expiryPending_) expireLater();
}

void LinkPool::lost(UpstreamLink& link) {
    if (!link.idle_) return;  // already closed and let go
    auto keep = link.shared_from_this();
    remove(link);
    link.close();
}

void LinkPool::remove(UpstreamLink& link) {
    if (!link.idle_) return;
    // idleEntry_ is valid only while idle_ is set; the flag goes first because the erase may
    // destroy the link.
    link.idle_ = false;
    idle_.erase(link.idleEntry_);
}

// One timer for all idle links: it wakes when the oldest is due, not once per link.
void LinkPool::expireLater() {
    if (idle_.empty() || closed_) return;
    expiryPending_ = true;
    // With links idle since 0 s and 60 s, the timer wakes at 90 s, closes the first and is set
    // again for 150 s. If the first was taken meanwhile, the wake closes nothing and just sets the
    // next time.
    expiry_.expires_at(idle_.front()->idleSince_ + kIdleLimit);
    expiry_.async_wait([this](const boost::system::error_code& ec) {
        expiryPending_ = false;
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        while (!idle_.empty() && now - idle_.front()->idleSince_ >= kIdleLimit) {
            auto link = idle_.front();
            remove(*link);
            link->close();
        }
        expireLater();
    });
}

void LinkPool::shutdown() {
    // Set first, so that a link given back later is closed by give() and the timer is not armed
    // again.
    closed_ = true;
    expiry_.cancel();
    while (!idle_.empty()) {
        auto link = idle_.front();
        remove(*link);
        link->close();
    }
}

}  // namespace zemtra
