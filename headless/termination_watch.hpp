#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#endif

namespace zemtra::headless {

// Watches for the end of the run from the first moment: SIGINT and SIGTERM on POSIX, on a
// thread of its own; on Windows the console's events (Ctrl+C, Ctrl+Break, the console
// closed, log-off, shut-down), on the thread the system starts for each. Until the proxy
// serves, an end request ends the process at once: start-up holds nothing that needs cleaning
// up, and must not be able to keep the process from ending.
//
// POSIX: the signals reach the watching thread alone, since every other thread, the server's
// included, is started from the main thread after the watch has blocked them there. So a
// signal is always taken by a thread that waits for nothing else.
class TerminationWatch {
public:
    TerminationWatch();
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // From here on an end request is left to wait().
    void serving();
    void wait();
    // The server has stopped. A console closed (or log-off, shut-down) ends the process as
    // soon as its handler returns, so the handler waits for this, a few seconds at most.
    void stopped();

#ifdef _WIN32
    // What the console handler does with an event; true when it was one that ends the run.
    bool consoleEvent(unsigned long event);
#endif

private:
    void endRequested();

#ifndef _WIN32
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    std::thread thread_;
#endif
    std::mutex mu_;
    std::condition_variable changed_;
    bool serving_ = false;
    bool received_ = false;
    bool stopped_ = false;
};

}  // namespace zemtra::headless
