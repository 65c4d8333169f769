#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/replies/statistics.hpp"

namespace zemtra {

class IdleMemoryReturn;
class ServingRun;
class ThreadCount;
class WorkPool;

// The proxy server: stopped or running one listener. Each start builds everything anew but
// the work pool of the chat stage: a summary request outlives a stop, and its summary is
// cached for the client's retry.
class Server {
public:
    Server();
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

    // The port the listener is bound to; 0 when stopped.
    std::uint16_t boundPort() const;
    // How long a client connection may wait between requests before it is closed; taken at
    // the next start. Two minutes unless set.
    void setClientIdleTimeout(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<ThreadCount> threads_;
    std::stop_source exiting_;
    std::shared_ptr<WorkPool> pool_;
    std::unique_ptr<IdleMemoryReturn> memoryReturn_;
    std::mutex lifecycleMu_;  // one Start or Stop at a time
    mutable std::mutex mu_;
    std::shared_ptr<ServingRun> srv_;  // the listener and its serving thread
    std::string addr_;
    std::chrono::milliseconds clientIdleTimeout_;
};

}  // namespace zemtra
