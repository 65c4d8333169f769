#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/front/client_limits.hpp"
#include "zemtraproxy/front/server_context.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

class IdleMemoryReturn;
class ServingRun;
class ThreadCount;
class WorkPool;

// The proxy server: stopped or running one listener. Each start builds everything anew but
// its context (settings, statistics, conversations) and the work pool of the chat stage: a
// summary request outlives a stop, and its summary is cached for the client's retry.
class Server {
public:
    // Summaries come from `summarizer`: the upstream's own model unless given.
    explicit Server(std::shared_ptr<Summarizer> summarizer = std::make_shared<UpstreamSummarizer>());
    // Stops, ends the summary requests in flight, then waits for every thread of every run.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Error Start();
    // Closes the listener and every client connection at once, without waiting.
    void Stop();
    Error Restart();
    bool Running() const;
    // The port of the active settings, running or not.
    std::int64_t Port() const;
    // "host:port" as configured, empty while stopped.
    std::string Addr() const;
    Stats Snapshot() const;

    // Makes the filled record the active settings, with the tuning it selects. Changes of
    // upstreams, notice and tuning reach the requests that start after it; host and port the
    // next start.
    void Apply(const Config& record);
    // The active settings: a whole record, replaced by Apply and never edited in place.
    std::shared_ptr<const Config> activeConfig() const;
    // Everything the server's requests share; for the programs' tests and benchmarks.
    ServerContext& context() { return context_; }

    // The port the listener is bound to; 0 when stopped.
    std::uint16_t boundPort() const;
    // The clients' deadlines and the bound on tunnels, taken at the next start; for tests,
    // which shorten them.
    void setClientLimits(const ClientLimits& limits);

private:
    ServerContext context_;  // outlives every thread below
    std::shared_ptr<ThreadCount> threads_;
    std::stop_source exiting_;
    std::shared_ptr<WorkPool> pool_;
    std::unique_ptr<IdleMemoryReturn> memoryReturn_;
    std::mutex lifecycleMu_;  // one Start or Stop at a time
    mutable std::mutex mu_;
    std::shared_ptr<ServingRun> srv_;  // the listener and its serving thread
    std::string addr_;
    ClientLimits clientLimits_;
};

}  // namespace zemtra
