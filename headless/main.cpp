// The proxy without a desktop: logs to standard error, serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>

#include "zemtraproxy/zemtraproxy.hpp"

namespace {

// Waits for SIGINT or SIGTERM. The signals are blocked in every thread (the mask is
// inherited), so only this wait sees them.
int waitForTermination() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error value, not a signal

    zemtra::Apply(zemtra::Load());
    zemtra::Server server;
    if (auto error = server.Start()) {
        zemtra::processLog().list({"proxy failed to start:", error.message()});
        return EXIT_FAILURE;
    }
    waitForTermination();
    server.Stop();
    return EXIT_SUCCESS;
}
