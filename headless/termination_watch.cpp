#include "termination_watch.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zemtra::headless {

#ifdef _WIN32

namespace {

// The system gives a console handler no argument of ours: the one watch of the process.
TerminationWatch* gWatch = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) { return gWatch != nullptr && gWatch->consoleEvent(event) ? TRUE : FALSE; }

}  // namespace

TerminationWatch::TerminationWatch() {
    gWatch = this;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

TerminationWatch::~TerminationWatch() {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    gWatch = nullptr;
}

bool TerminationWatch::consoleEvent(unsigned long event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        endRequested();
        return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        endRequested();
        // The system allows a closing console's handler 5 s before it ends the process.
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, std::chrono::seconds(4), [this] { return stopped_; });
        return true;
    }
    default:
        return false;
    }
}

#else

namespace {

// Blocks (or unblocks) the end signals in the calling thread and in every thread it starts
// from here on.
void maskEndSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}

}  // namespace

TerminationWatch::TerminationWatch() : signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) endRequested();
    });
    thread_ = std::thread([this] {
        maskEndSignals(SIG_UNBLOCK);  // whatever mask the starting thread had
        io_.run();
    });
    maskEndSignals(SIG_BLOCK);
}

TerminationWatch::~TerminationWatch() {
    io_.stop();
    thread_.join();
}

#endif

void TerminationWatch::endRequested() {
    std::lock_guard lock(mu_);
    if (!serving_) std::_Exit(EXIT_SUCCESS);
    received_ = true;
    changed_.notify_all();
}

void TerminationWatch::serving() {
    std::lock_guard lock(mu_);
    serving_ = true;
}

void TerminationWatch::wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return received_; });
}

void TerminationWatch::stopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
}

}  // namespace zemtra::headless
