/*
 * Runs a redis-server child process for a test and ends it again. Starting forks and execs the
 * program, then polls the port over a plain socket until something answers as Redis, the child
 * exits, or ten seconds pass. The pid is the state that start, launch and stop share: above zero
 * means a child is held, and stopping kills and reaps it and sets the pid back to -1, so starts
 * and stops can alternate on one object.
 */
#include "support/redis_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace zemtra::test {

namespace {

constexpr const char* kProgram = "/usr/bin/redis-server";

// Whether a Redis answers on the port: with other tests running, another server may have
// taken the free port before redis-server could bind it.
bool answersAsRedis(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Limits the recv below to one second, so a listener that accepts but never replies cannot
    // hold up the polling in launch().
    const timeval wait{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char reply[16] = {};
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6 && ::recv(fd, reply, sizeof reply - 1, 0) > 0;
    ::close(fd);
    // The buffer is zero-filled and recv gets one byte less than its size, so the text ends in a
    // null however much arrives.
    const std::string_view text(reply);
    // A server started with a password turns down this bare PING with -NOAUTH, which still shows
    // that it is up.
    return answered && (text.starts_with("+PONG") || text.starts_with("-NOAUTH"));
}

}  // namespace

bool redisServerFound() { return ::access(kProgram, X_OK) == 0; }

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(freePort()) {}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start() {
    if (pid_ > 0) return true;
    // The first start may find its port taken meanwhile and moves on; a restart keeps the port
    // the copies were given.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (launch()) {
            started_ = true;
            return true;
        }
        if (started_) return false;
        port_ = freePort();
    }
    return false;
}

bool RedisServer::launch() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> arguments{kProgram, "--port", port, "--bind", "127.0.0.1", "--save", "",
                                       "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
                                       "--dir", "/tmp"};
    if (!password_.empty()) {
        arguments.push_back("--requirepass");
        arguments.push_back(password_);
    }
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before the port is probed, because another server holding the port would answer
        // the probe too. WNOHANG reaps a child that has exited, such as one whose exec failed with
        // 127, and clearing the pid keeps stop() from signalling a process that is gone.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (answersAsRedis(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Clears the pid as well, so start() can launch again on another port.
    stop();
    return false;
}

void RedisServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // an outage, not a clean shutdown
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string RedisServer::address(const std::string& password) const {
    return "redis://" + (password.empty() ? std::string() : ":" + password + "@") + "127.0.0.1:" +
           std::to_string(port_);
}

}  // namespace zemtra::test
