#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zemtra {

class LinkPool;

// One plain HTTP/1.1 connection to an upstream, on an event loop. At most one read and one
// write are in flight; their ends go to the link's user, the transfer it serves. While the
// link waits idle in its pool, a read stays in flight, so the upstream closing it is noticed
// at once and costs no system call before.
class UpstreamLink : public std::enable_shared_from_this<UpstreamLink> {
public:
    class User {
    public:
        virtual ~User() = default;
        // Empty on success, else why the connection could not be made.
        virtual void onConnected(const std::string& error) = 0;
        // More bytes in buffer(), or the end of the stream or an error.
        virtual void onRead(const boost::system::error_code& ec) = 0;
        virtual void onWritten(const boost::system::error_code& ec) = 0;
    };

    UpstreamLink(boost::asio::io_context& ioc, LinkPool& pool, std::string key);
    UpstreamLink(const UpstreamLink&) = delete;
    UpstreamLink& operator=(const UpstreamLink&) = delete;

    // "host[:port]" as written in the upstream's URL: links to the same key are interchangeable.
    const std::string& key() const { return key_; }
    // Whether the link has carried a reply before this use.
    bool reused() const { return reused_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    void use(User& user) { user_ = &user; }
    // Ends the link's use: none of its ends reach the last user any more.
    void release() { user_ = nullptr; }

    // Resolves host and connects within the time limit.
    void connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit);
    // Reads what comes into buffer(), unless a read is in flight already.
    void read();
    bool reading() const { return reading_; }
    // Writes the pieces whole; they must stay valid until onWritten, or until close().
    void write(std::array<boost::asio::const_buffer, 3> pieces);
    void close();
    bool open() const { return socket_.is_open(); }

private:
    friend class LinkPool;

    void connectTo(const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void connectTo(const boost::asio::ip::tcp::endpoint& endpoint);
    void afterConnect(const boost::system::error_code& ec);
    void connected(const std::string& error);

    boost::asio::ip::tcp::socket socket_;
    LinkPool& pool_;
    std::string key_;
    boost::beast::flat_buffer buffer_;
    User* user_ = nullptr;
    bool reading_ = false;
    bool reused_ = false;
    std::unique_ptr<boost::asio::ip::tcp::resolver> resolver_;
    std::unique_ptr<boost::asio::steady_timer> connectTimer_;
    std::list<std::shared_ptr<UpstreamLink>>::iterator idleEntry_;
    bool idle_ = false;
    std::chrono::steady_clock::time_point idleSince_;
};

// The idle plain-HTTP upstream links of one event loop, kept for the next request to the
// same upstream: at most maxIdle, each for at most kIdleLimit.
class LinkPool {
public:
    static constexpr std::chrono::seconds kIdleLimit{90};

    LinkPool(boost::asio::io_context& ioc, std::size_t maxIdle);
    LinkPool(const LinkPool&) = delete;
    LinkPool& operator=(const LinkPool&) = delete;

    // The most recently idle link to key, or none.
    std::shared_ptr<UpstreamLink> take(const std::string& key);
    // A new link to key, not yet connected.
    std::shared_ptr<UpstreamLink> fresh(const std::string& key);
    // Keeps a link whose reply ended cleanly, for reuse.
    void give(std::shared_ptr<UpstreamLink> link);
    // Closes every idle link and keeps no more.
    void shutdown();
    std::size_t idleCount() const { return idle_.size(); }

private:
    friend class UpstreamLink;

    // An idle link heard from its upstream: bytes it did not ask for, or the end.
    void lost(UpstreamLink& link);
    void remove(UpstreamLink& link);
    void expireLater();

    boost::asio::io_context& ioc_;
    std::size_t maxIdle_;
    std::list<std::shared_ptr<UpstreamLink>> idle_;  // oldest first
    boost::asio::steady_timer expiry_;
    bool expiryPending_ = false;
    bool closed_ = false;
};

}  // namespace zemtra
