#include "zemtraproxy/front/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/front/connection.hpp"
#include "zemtraproxy/front/event_loop.hpp"
#include "zemtraproxy/front/tunnel_session.hpp"
#include "zemtraproxy/base/idle_memory_return.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/base/work_pool.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

namespace zemtra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Threads of the server: one event loop per core, each running its share of the client
// connections and their upstream transfers without blocking; the first also accepts.
//
// The chat stage runs on a work pool of at most kChatWorkers threads. A request that waits for
// its conversation's summary holds no thread there: it waits as queued work for the
// conversation's turn. Only a summary request in flight holds one, so a flood of requests
// starts no more threads than that, and one slow summary holds up no other request; beyond
// kChatWorkers summaries at once, further chat requests wait their turn in the pool.
//
// Upgrade tunnels, which last as long as their connection, get threads of their own. Those
// are counted here, so the Server can wait for all of them when it goes away.
class ThreadCount {
public:
    void enter() {
        std::lock_guard lock(mu_);
        ++count_;
    }
    void leave() {
        std::lock_guard lock(mu_);
        if (--count_ == 0) zero_.notify_all();
    }
    void waitForNone() {
        std::unique_lock lock(mu_);
        zero_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable zero_;
    int count_ = 0;
};

// One start of the server: the listener, the event loops with their connections and
// upstream connections, and the threads of blocking work. Nothing of it outlives into the
// next start.
class ServingRun : public std::enable_shared_from_this<ServingRun> {
public:
    using FailureHandler = std::function<void(ServingRun*, const std::string&)>;

    ServingRun(ServerContext& context, std::shared_ptr<ThreadCount> threads, std::shared_ptr<WorkPool> pool,
               std::stop_token exiting, const ClientLimits& limits);

    Error listen(const std::string& address, const std::string& host, std::int64_t port);
    void serve(FailureHandler onFailure);
    // Closes the listener (done when this returns) and cuts every client connection.
    void close();
    std::uint16_t boundPort() const { return boundPort_; }

private:
    std::vector<std::unique_ptr<EventLoop>> makeLoops();
    bool spawn(std::function<void()> work);
    bool offload(std::function<void()> work);
    void acceptNext();
    void onAccept(const boost::system::error_code& ec, tcp::socket socket, EventLoop& loop);
    void closeListener();

    ServerContext& context_;
    std::shared_ptr<ThreadCount> threads_;
    std::shared_ptr<WorkPool> pool_;
    std::stop_token exiting_;
    const ClientLimits limits_;
    TunnelSlots tunnels_;  // before the loops, which count on it
    std::atomic<bool> stopping_{false};
    TlsSessionShare tlsShare_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::size_t nextLoop_ = 0;
    tcp::acceptor acceptor_;  // on the first loop
    asio::steady_timer retry_;
    std::chrono::milliseconds retryDelay_{0};
    std::string address_;
    std::uint16_t boundPort_ = 0;
    FailureHandler onFailure_;

    std::mutex listenerMu_;
    std::condition_variable listenerClosed_;
    bool listening_ = false;
};

namespace {

Error listenError(const std::string& address, std::string_view step, const boost::system::error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message(), ec);
}

// Temporary accept failures (out of descriptors or memory) are retried with a growing pause.
bool temporary(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

constexpr long kMaxIdleUpstream = 100;
constexpr std::size_t kChatWorkers = 64;
constexpr std::chrono::seconds kChatWorkerIdle{2};
// Memory the requests freed is kept for the next ones until they have stopped this long:
// longer than an agent's pause between two requests of a session (its model answering),
// short enough that what a burst took is back within a minute.
constexpr std::chrono::seconds kMemoryKeptWhileQuiet{30};

std::size_t loopCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, 16);
}

}  // namespace

ServingRun::ServingRun(ServerContext& context, std::shared_ptr<ThreadCount> threads, std::shared_ptr<WorkPool> pool,
                       std::stop_token exiting, const ClientLimits& limits)
    : context_(context), threads_(std::move(threads)), pool_(std::move(pool)), exiting_(std::move(exiting)),
      limits_(limits), tunnels_(limits.maxTunnels), loops_(makeLoops()), acceptor_(loops_.front()->context()),
      retry_(loops_.front()->context()) {}

std::vector<std::unique_ptr<EventLoop>> ServingRun::makeLoops() {
    const std::size_t count = loopCount();
    // The idle upstream connections kept in all, shared out over the loops.
    const long maxIdle = std::max(1L, kMaxIdleUpstream / static_cast<long>(count));
    std::vector<std::unique_ptr<EventLoop>> loops;
    for (std::size_t i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<EventLoop>(
            context_, tlsShare_.get(), maxIdle, stopping_, [this](std::function<void()> work) { return spawn(std::move(work)); },
            [this](std::function<void()> work) { return offload(std::move(work)); }, exiting_, limits_, tunnels_));
    }
    return loops;
}

Error ServingRun::listen(const std::string& address, const std::string& host, std::int64_t port) {
    if (port < 0 || port > 65535) return Error("listen tcp " + address + ": invalid port");
    // The resolver takes a C string: a NUL would cut the host short, and bind another address.
    for (const char c : host) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return Error("listen tcp " + address + ": invalid host " + quote(host));
        }
    }
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    boost::system::error_code ec;
    tcp::resolver resolver(loops_.front()->context());
    const auto endpoints = resolver.resolve(name, std::to_string(port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) return listenError(address, "lookup " + name, ec);
    const tcp::endpoint endpoint = *endpoints.begin();

    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return listenError(address, "socket", ec);
#ifdef _WIN32
    // There SO_REUSEADDR would let a second program bind a port in use; exclusive use makes
    // the busy port an error instead.
    using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor_.set_option(ExclusiveAddressUse(true), ec);
#else
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return listenError(address, "bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(address, "listen", ec);
    boundPort_ = acceptor_.local_endpoint(ec).port();
    address_ = address;
    return {};
}

void ServingRun::serve(FailureHandler onFailure) {
    onFailure_ = std::move(onFailure);
    for (auto& loop : loops_) loop->setOwner(weak_from_this());
    listening_ = true;
    acceptNext();
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        threads_->enter();
        std::thread([self = shared_from_this(), i]() mutable {
            self->loops_[i]->run();
            if (i == 0) {
                std::lock_guard lock(self->listenerMu_);
                self->listening_ = false;  // the listener went with the loop
                self->listenerClosed_.notify_all();
            }
            auto threads = self->threads_;
            self.reset();  // this thread's hold on the run ends before it counts as gone
            threads->leave();
        }).detach();
    }
}

bool ServingRun::spawn(std::function<void()> work) {
    threads_->enter();
    try {
        std::thread([self = shared_from_this(), work = std::move(work)]() mutable {
            work();
            work = nullptr;
            auto threads = self->threads_;
            self.reset();
            threads->leave();
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        logLine(std::string("cannot start a thread: ") + error.what());
        threads_->leave();
        return false;
    }
}

bool ServingRun::offload(std::function<void()> work) {
    // The work keeps the run, and so its loops, until it is done.
    return pool_->post([self = shared_from_this(), work = std::move(work)] { work(); });
}

void ServingRun::acceptNext() {
    // Connections go to the loops in turn; each socket belongs to its loop from the start.
    EventLoop& loop = *loops_[nextLoop_];
    nextLoop_ = (nextLoop_ + 1) % loops_.size();
    acceptor_.async_accept(loop.context(), [this, &loop](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket), loop);
    });
}

void ServingRun::onAccept(const boost::system::error_code& ec, tcp::socket socket, EventLoop& loop) {
    if (!ec) {
        retryDelay_ = std::chrono::milliseconds(0);
        auto connection = std::make_shared<Connection>(std::move(socket), loop);
        loop.post([connection, &loop] {
            loop.adopt(connection);
            connection->start();
        });
        acceptNext();
        return;
    }
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;  // closed by Stop
    if (temporary(ec)) {
        retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
        retry_.expires_after(retryDelay_);
        retry_.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError && acceptor_.is_open()) acceptNext();
        });
        return;
    }
    logLine("listen " + address_ + ": " + ec.message());
    closeListener();
    onFailure_(this, ec.message());
    for (auto& each : loops_) each->close();  // the run is over: the Server has let go of it
}

void ServingRun::closeListener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    std::lock_guard lock(listenerMu_);
    listening_ = false;
    listenerClosed_.notify_all();
}

void ServingRun::close() {
    stopping_.store(true, std::memory_order_release);
    const bool posted = loops_.front()->post([self = shared_from_this()] { self->closeListener(); });
    if (posted) {
        // The port is free once the first loop has let go of the listener.
        std::unique_lock lock(listenerMu_);
        listenerClosed_.wait(lock, [this] { return !listening_; });
    }
    for (auto& loop : loops_) loop->close();
}
Server::Server(std::shared_ptr<Summarizer> summarizer)
    : context_(std::move(summarizer)), threads_(std::make_shared<ThreadCount>()), pool_(std::make_shared<WorkPool>(kChatWorkers, kChatWorkerIdle)) {
    initCurl();
    // Every client and upstream connection takes a descriptor; the usual soft limit of 1024
    // would let a few hundred idle clients starve everyone else.
    platform::raiseOpenFileLimit();
    platform::keepFreedMemory();
    memoryReturn_ = std::make_unique<IdleMemoryReturn>(
        [this] { return context_.statistics.counters.Requests.load(std::memory_order_relaxed); },
        kMemoryKeptWhileQuiet,
        platform::returnFreedMemory);
}

Server::~Server() {
    Stop();
    exiting_.request_stop();  // summary requests in flight end at once
    pool_->shutdown();
    threads_->waitForNone();
}

Error Server::Start() {
    std::lock_guard turn(lifecycleMu_);
    std::lock_guard lock(mu_);
    if (srv_) return {};
    const auto config = activeConfig();
    if (auto error = ValidateUpstreams(*config)) return error;
    const std::string address = config->Host + ":" + std::to_string(config->Port);

    auto run = std::make_shared<ServingRun>(context_, threads_, pool_, exiting_.get_token(), clientLimits_);
    if (auto error = run->listen(address, config->Host, config->Port)) return error;
    srv_ = run;
    addr_ = address;
    logLine("Zemtra-proxy on http://" + address + "  upstreams: " + formatMap(displayUpstreams(*config->Upstreams)));
    run->serve([this](ServingRun* failed, const std::string&) {
        std::lock_guard lock(mu_);
        if (srv_.get() == failed) {
            srv_.reset();
            addr_.clear();
        }
    });
    return {};
}

void Server::Stop() {
    std::lock_guard turn(lifecycleMu_);  // a Start waits until the port is free again
    std::shared_ptr<ServingRun> run;
    {
        std::lock_guard lock(mu_);
        run = std::move(srv_);
        srv_.reset();
        addr_.clear();
    }
    // Closing waits for the first loop, which may itself wait for mu_ to report a failure;
    // so the state is cleared under mu_ and the closing happens after.
    if (run) run->close();
}

Error Server::Restart() {
    Stop();
    return Start();
}

bool Server::Running() const {
    std::lock_guard lock(mu_);
    return srv_ != nullptr;
}

std::int64_t Server::Port() const { return activeConfig()->Port; }

void Server::Apply(const Config& record) {
    context_.settings.apply(record);
    context_.sharing.apply(record.SessionStore);
}

std::shared_ptr<const Config> Server::activeConfig() const { return context_.settings.config(); }

std::string Server::Addr() const {
    std::lock_guard lock(mu_);
    return addr_;
}

std::uint16_t Server::boundPort() const {
    std::lock_guard lock(mu_);
    return srv_ ? srv_->boundPort() : 0;
}

void Server::setClientLimits(const ClientLimits& limits) {
    std::lock_guard lock(mu_);
    clientLimits_ = limits;
}

Stats Server::Snapshot() const {
    Stats stats = context_.statistics.read(*activeConfig()->Upstreams);
    stats.Running = Running();
    stats.Addr = Addr();
    stats.SessionStoreProblem = context_.sharing.problem();
    return stats;
}

}  // namespace zemtra
