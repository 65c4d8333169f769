#pragma once

#include <cstdint>
#include <string>

namespace zemtra::test {

// A redis-server of the test's own on 127.0.0.1, on a free port, keeping nothing on disk.
// Stop and start it again to play an outage; the port stays the same.
class RedisServer {
public:
    // `password`: required of clients when not empty.
    explicit RedisServer(std::string password = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // True once it accepts connections (within a few seconds).
    bool start();
    void stop();

    std::uint16_t port() const { return port_; }
    // The sessionStore setting that reaches it, with the password given (none: as started).
    std::string address(const std::string& password) const;
    std::string address() const { return address(password_); }

private:
    bool launch();

    std::string password_;
    std::uint16_t port_;
    int pid_ = -1;
    bool started_ = false;
};

// Whether a redis-server can be run here.
bool redisServerFound();

}  // namespace zemtra::test
