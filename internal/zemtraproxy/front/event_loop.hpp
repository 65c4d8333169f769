#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zemtraproxy/base/executor.hpp"
#include "zemtraproxy/front/client_limits.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/upstream/http1/link_pool.hpp"
#include "zemtraproxy/upstream/curl/upstream_multi.hpp"

namespace zemtra {

class Connection;
class ServerContext;
class TunnelSlots;

// One thread's worth of the proxy: an io_context running the client connections pinned to
// it and their upstream transfers. The chat stage runs on the server's work pool, upgrade
// tunnels on threads of their own; both hand their results back through post().
class EventLoop {
public:
    // Hands work to another thread; false when none could take it.
    using Offload = std::function<bool(std::function<void()>)>;

    EventLoop(ServerContext& server, CURLSH* tlsShare, long maxIdleUpstream, const std::atomic<bool>& stopping, Offload spawn,
              Offload pool, std::stop_token exiting, const ClientLimits& limits, TunnelSlots& tunnels);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& context() { return ioc_; }
    // What the requests of the loop's server share.
    ServerContext& server() { return server_; }
    // A transfer for the request: our own over plain HTTP where that reaches the upstream,
    // else libcurl's (TLS, HTTP/2, outgoing proxies).
    std::unique_ptr<UpstreamTransfer> transfer(const OutgoingRequest& request, ReplyWriter& out, ClientSide& client,
                                               std::string upstreamName);
    // Set once the server stops; long blocking work looks at it.
    const std::atomic<bool>& stopping() const { return stopping_; }
    // A counted thread of its own, for work that lasts (an upgrade tunnel).
    bool spawn(std::function<void()> work) { return spawn_(std::move(work)); }
    // The server's work pool, for the chat stage: its summary requests may wait for minutes.
    bool offload(std::function<void()> work) { return pool_(std::move(work)); }
    // Runs work on the pool, or here when the pool takes no more (the server is going away).
    // It keeps the loop's owner alive: a request may wait long for its conversation's turn,
    // holding it.
    Executor poolExecutor() {
        return [pool = pool_, owner = owner_.lock()](std::function<void()> work) {
            if (!pool(work)) work();
        };
    }
    // What owns the loop, for poolExecutor(); set before the loop runs.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    // Set once the server goes away: summary requests end then, not at Stop.
    std::stop_token exiting() const { return exiting_; }
    // The deadlines of the loop's client connections.
    const ClientLimits& limits() const { return limits_; }
    // The run's bound on upgraded connections.
    TunnelSlots& tunnels() { return tunnels_; }

    // Runs the handler on the loop's thread. Once the loop has closed, the handler is
    // dropped here instead, and false returned.
    bool post(std::function<void()> handler);

    // Keeps the connection alive until it lets go with release(); both on the loop's thread.
    void adopt(std::shared_ptr<Connection> connection);
    void release(Connection* connection);

    // Serves until close() and the end of everything it cut.
    void run();
    // From any thread: cuts every connection and lets run() return.
    void close();

    // How often the clients of running transfers are checked for having hung up, and every
    // connection for its deadlines. Watching each client socket instead would cost a system
    // call per request; a deadline is thus met up to this much late.
    static constexpr std::chrono::seconds kClientCheck{1};

private:
    void checkClientsLater();

    ServerContext& server_;
    boost::asio::io_context ioc_;  // run by one thread: handlers it posts skip the wake-up
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    UpstreamMulti multi_;
    LinkPool links_;
    const bool outgoingProxy_;  // set in the environment when the loop was made
    const std::atomic<bool>& stopping_;
    Offload spawn_;
    Offload pool_;
    std::weak_ptr<void> owner_;
    std::stop_token exiting_;
    const ClientLimits limits_;
    TunnelSlots& tunnels_;

    std::mutex postMu_;
    bool open_ = true;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
    boost::asio::steady_timer clientCheck_;
    bool checking_ = false;
};

}  // namespace zemtra
