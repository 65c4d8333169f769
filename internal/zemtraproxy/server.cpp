#include "zemtraproxy/server.hpp"

#include <condition_variable>
#include <functional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zemtraproxy/config.hpp"
#include "zemtraproxy/connection.hpp"
#include "zemtraproxy/log.hpp"
#include "zemtraproxy/upstream_pool.hpp"

namespace zemtra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Threads of the server: one serving thread per run, accepting connections, and one thread
// per client connection, which carries its requests (compression and summaries included)
// from start to end with blocking I/O. A slow request therefore never holds up another.
// Every thread is counted here, so the Server can wait for all of them when it goes away.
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

// One start of the server: the listener, its serving thread, the connection pool to the
// upstreams and the live client connections. Nothing of it outlives into the next start.
class ServingRun : public std::enable_shared_from_this<ServingRun> {
public:
    using FailureHandler = std::function<void(ServingRun*, const std::string&)>;

    explicit ServingRun(std::shared_ptr<ThreadCount> threads)
        : threads_(std::move(threads)), acceptor_(ioc_), retry_(ioc_), work_(ioc_.get_executor()) {}

    Error listen(const std::string& address, const std::string& host, std::int64_t port);
    void serve(FailureHandler onFailure);
    // Closes the listener (done when this returns) and cuts every client connection.
    void close();
    std::uint16_t boundPort() const { return boundPort_; }

private:
    void acceptNext();
    void onAccept(const boost::system::error_code& ec, tcp::socket socket);
    void startConnection(tcp::socket socket);

    std::shared_ptr<ThreadCount> threads_;
    // Client sockets belong to a context nobody runs: they are used with blocking calls on
    // their own threads, and readiness events on them must not wake the accepting thread.
    asio::io_context connectionsIoc_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::chrono::milliseconds retryDelay_{0};
    std::string address_;
    std::uint16_t boundPort_ = 0;
    FailureHandler onFailure_;
    UpstreamPool pool_;

    std::mutex servingMu_;
    std::condition_variable servingEnded_;
    bool serving_ = false;

    std::mutex connectionsMu_;
    bool closed_ = false;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

namespace {

Error listenError(const std::string& address, std::string_view step, const boost::system::error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message());
}

// Temporary accept failures (out of descriptors or memory) are retried with a growing pause.
bool temporary(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Error ServingRun::listen(const std::string& address, const std::string& host, std::int64_t port) {
    if (port < 0 || port > 65535) return Error("listen tcp " + address + ": invalid port");
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve(name, std::to_string(port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) return listenError(address, "lookup " + name, ec);
    const tcp::endpoint endpoint = *endpoints.begin();

    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return listenError(address, "socket", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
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
    {
        std::lock_guard lock(servingMu_);
        serving_ = true;
    }
    acceptNext();
    threads_->enter();
    std::thread([self = shared_from_this()]() mutable {
        self->ioc_.run();
        {
            std::lock_guard lock(self->servingMu_);
            self->serving_ = false;
        }
        self->servingEnded_.notify_all();
        auto threads = self->threads_;
        self.reset();  // this thread's hold on the run ends before it counts as gone
        threads->leave();
    }).detach();
}

void ServingRun::acceptNext() {
    acceptor_.async_accept(connectionsIoc_, [this](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void ServingRun::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
        retryDelay_ = std::chrono::milliseconds(0);
        startConnection(std::move(socket));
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
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    work_.reset();
    onFailure_(this, ec.message());
}

void ServingRun::startConnection(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), pool_);
    {
        std::lock_guard lock(connectionsMu_);
        if (closed_) return;
        connections_.emplace(connection.get(), connection);
    }
    threads_->enter();
    try {
        std::thread([self = shared_from_this(), connection]() mutable {
            connection->run();
            {
                std::lock_guard lock(self->connectionsMu_);
                self->connections_.erase(connection.get());
            }
            auto threads = self->threads_;
            connection.reset();
            self.reset();  // this thread's hold on the run ends before it counts as gone
            threads->leave();
        }).detach();
    } catch (const std::system_error& error) {
        logLine(std::string("accept: cannot start a connection thread: ") + error.what());
        std::lock_guard lock(connectionsMu_);
        connections_.erase(connection.get());
        threads_->leave();
    }
}

void ServingRun::close() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(connectionsMu_);
        closed_ = true;
        for (auto& [key, connection] : connections_) live.push_back(connection);
    }
    asio::post(ioc_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        self->work_.reset();
    });
    {
        // The port is free once the serving thread has let go of the listener.
        std::unique_lock lock(servingMu_);
        servingEnded_.wait(lock, [this] { return !serving_; });
    }
    for (auto& connection : live) connection->abort();
}

Server::Server() : threads_(std::make_shared<ThreadCount>()) { initCurl(); }

Server::~Server() {
    Stop();
    threads_->waitForNone();
}

Error Server::Start() {
    std::lock_guard lock(mu_);
    if (srv_) return {};
    const auto config = activeConfig();
    if (auto error = ValidateUpstreams(*config)) return error;
    const std::string address = config->Host + ":" + std::to_string(config->Port);

    auto run = std::make_shared<ServingRun>(threads_);
    if (auto error = run->listen(address, config->Host, config->Port)) return error;
    srv_ = run;
    addr_ = address;
    logLine("Zemtra-proxy on http://" + address + "  upstreams: " + formatMap(*config->Upstreams));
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
    std::shared_ptr<ServingRun> run;
    {
        std::lock_guard lock(mu_);
        run = std::move(srv_);
        srv_.reset();
        addr_.clear();
    }
    // Closing waits for the serving thread, which may itself wait for mu_ to report a
    // failure; so the state is cleared under mu_ and the closing happens after.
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

std::string Server::Addr() const {
    std::lock_guard lock(mu_);
    return addr_;
}

std::uint16_t Server::boundPort() const {
    std::lock_guard lock(mu_);
    return srv_ ? srv_->boundPort() : 0;
}

Stats Server::Snapshot() const {
    Stats stats;
    stats.Running = Running();
    stats.Addr = Addr();
    const Stats counters = readStats();
    stats.Upstreams = counters.Upstreams;
    stats.Requests = counters.Requests;
    stats.SavedEstTok = counters.SavedEstTok;
    stats.Compressions = counters.Compressions;
    stats.TotalTokens = counters.TotalTokens;
    stats.TokensPerSec = counters.TokensPerSec;
    return stats;
}

}  // namespace zemtra
