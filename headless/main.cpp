// The proxy without a desktop: logs to standard error, serves until SIGINT or SIGTERM (on
// Windows also Ctrl+C and Ctrl+Break, which arrive as SIGINT and SIGBREAK).
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "command_line.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

// The build names the version; a compile without it (the Windows syntax check) still works.
#ifndef ZEMTRA_VERSION
#define ZEMTRA_VERSION "(unversioned build)"
#endif

namespace {

// Blocks the end signals in the calling thread and in every thread it starts from here on.
void blockEndSignals() {
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

// Watches for the end signals from the first moment, on a thread of its own. Until the proxy
// serves, a signal ends the process at once: start-up holds nothing that needs cleaning up,
// and must not be able to keep the process from ending.
//
// The signals reach the watching thread alone: every other thread, the server's included, is
// started from the main thread after it has blocked them. So a signal is always taken by a
// thread that waits for nothing else, whatever the others are doing.
class TerminationWatch {
public:
    TerminationWatch() : signals_(io_, SIGINT, SIGTERM) {
#ifdef SIGBREAK
        signals_.add(SIGBREAK);
#endif
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            std::lock_guard lock(mu_);
            if (!serving_) std::_Exit(EXIT_SUCCESS);
            received_ = true;
            receivedCv_.notify_all();
        });
        thread_ = std::thread([this] { io_.run(); });
        blockEndSignals();
    }
    ~TerminationWatch() {
        io_.stop();
        thread_.join();
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // From here on a signal is left to wait().
    void serving() {
        std::lock_guard lock(mu_);
        serving_ = true;
    }
    void wait() {
        std::unique_lock lock(mu_);
        receivedCv_.wait(lock, [this] { return received_; });
    }

private:
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable receivedCv_;
    bool serving_ = false;
    bool received_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    zemtra::headless::CommandLine options;
    if (zemtra::Error error = zemtra::headless::readCommandLine(argc, argv, options)) {
        std::fprintf(stderr, "zemtra-proxy: %s (see --help)\n", error.message().c_str());
        return 2;
    }
    if (options.help || options.version) {
        std::fputs(options.help ? zemtra::headless::kUsage : "zemtra-proxy " ZEMTRA_VERSION "\n", stdout);
        return EXIT_SUCCESS;
    }
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error value, not a signal
#endif
    TerminationWatch watch;

    if (options.configFile) {
        const std::string& path = *options.configFile;
        zemtra::logLine("config " + path + (zemtra::platform::pathExists(path) ? "" : " (not found: the defaults apply)"));
    }
    zemtra::Server server;
    server.Apply(options.configFile ? zemtra::loadFrom(*options.configFile) : zemtra::Load());
    if (auto error = server.Start()) {
        zemtra::processLog().list({"proxy failed to start:", error.message()});
        return EXIT_FAILURE;
    }
    watch.serving();
    watch.wait();
    server.Stop();
    return EXIT_SUCCESS;
}
