#include "zemtraproxy/front/event_loop.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

#include "zemtraproxy/front/connection.hpp"
#include "zemtraproxy/upstream/curl/curl_transfer.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"
#include "zemtraproxy/upstream/http1/plain_transfer.hpp"

namespace zemtra {

EventLoop::EventLoop(ServerContext& server, CURLSH* tlsShare, long maxIdleUpstream, const std::atomic<bool>& stopping, Offload spawn,
                     Offload pool, std::stop_token exiting, const ClientLimits& limits, TunnelSlots& tunnels)
    // The loop's idle upstream connections are shared out between the two transports.
    : server_(server), ioc_(1), work_(ioc_.get_executor()), multi_(ioc_, tlsShare, std::max(1L, maxIdleUpstream / 2)),
      links_(ioc_, static_cast<std::size_t>(std::max(1L, maxIdleUpstream - maxIdleUpstream / 2))),
      outgoingProxy_(outgoingProxyInEnvironment()),
      stopping_(stopping), spawn_(std::move(spawn)), pool_(std::move(pool)), exiting_(std::move(exiting)),
      limits_(limits), tunnels_(tunnels), clientCheck_(ioc_) {}

std::unique_ptr<UpstreamTransfer> EventLoop::transfer(const OutgoingRequest& request, ReplyWriter& out,
                                                      ClientSide& client, std::string upstreamName) {
    const bool plain = request.url.starts_with("http://") && (request.loopback || !outgoingProxy_);
    if (plain) return std::make_unique<PlainTransfer>(links_, request, out, client, std::move(upstreamName));
    return std::make_unique<CurlTransfer>(multi_, request, out, client, std::move(upstreamName));
}

bool EventLoop::post(std::function<void()> handler) {
    {
        std::lock_guard lock(postMu_);
        if (open_) {
            boost::asio::post(ioc_, std::move(handler));
            return true;
        }
    }
    return false;  // the handler and what it holds go here, outside the lock
}

void EventLoop::adopt(std::shared_ptr<Connection> connection) {
    Connection* key = connection.get();
    connections_.emplace(key, std::move(connection));
    if (!checking_) checkClientsLater();
}

void EventLoop::checkClientsLater() {
    checking_ = true;
    clientCheck_.expires_after(kClientCheck);
    clientCheck_.async_wait([this](const boost::system::error_code& ec) {
        checking_ = false;
        if (ec) return;
        std::vector<std::shared_ptr<Connection>> live;
        live.reserve(connections_.size());
        for (auto& [key, connection] : connections_) live.push_back(connection);
        const auto now = std::chrono::steady_clock::now();
        for (auto& connection : live) {
            connection->checkClient();
            connection->checkDeadlines(now);
        }
        if (!connections_.empty()) checkClientsLater();
    });
}

void EventLoop::release(Connection* connection) { connections_.erase(connection); }

void EventLoop::run() {
    // The flush is queued behind the handlers of the current round of events, so their log
    // lines go out together.
    LineBatch lines([this, &lines] { boost::asio::post(ioc_, [&lines] { lines.flush(); }); });
    boost::system::error_code ignored;
    ioc_.run(ignored);
}

void EventLoop::close() {
    {
        // From here on nothing new is queued behind the closing, such as a connection the
        // listener has just accepted for this loop.
        std::lock_guard lock(postMu_);
        open_ = false;
    }
    boost::asio::post(ioc_, [this] {
        auto live = std::move(connections_);
        connections_.clear();
        for (auto& [key, connection] : live) connection->abort();
        clientCheck_.cancel();
        links_.shutdown();
        multi_.shutdown();
        work_.reset();
    });
}

}  // namespace zemtra
