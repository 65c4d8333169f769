#pragma once
// A raw upstream on 127.0.0.1 for replies the mock upstreams cannot give (one without end, a
// protocol switch): it accepts one connection, reads its request head and hands the connection
// over with what came after the head.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace zemtra::test {

class OneConnectionUpstream {
public:
    // Runs on the upstream's thread; `stopping` turns true when the upstream is destroyed, and
    // the connection is shut down then, so a blocked read or write ends.
    using Serve = std::function<void(boost::asio::ip::tcp::socket& peer, std::string rest,
                                     const std::atomic<bool>& stopping)>;

    explicit OneConnectionUpstream(Serve serve);
    ~OneConnectionUpstream();
    OneConnectionUpstream(const OneConnectionUpstream&) = delete;
    OneConnectionUpstream& operator=(const OneConnectionUpstream&) = delete;

    std::string url() const;
    // The request head as received, its blank line included; empty until it is whole.
    std::string head() const;

private:
    void run();

    Serve serve_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::ip::tcp::socket> peer_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::string head_;
    std::thread thread_;
};

}  // namespace zemtra::test
