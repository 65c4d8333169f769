// The proxy without a desktop: logs to standard error, serves until SIGINT or SIGTERM (on
// Windows until Ctrl+C, Ctrl+Break or the console's closing).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "command_line.hpp"
#include "termination_watch.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

// The build names the version; a compile without it still works.
#ifndef ZEMTRA_VERSION
#define ZEMTRA_VERSION "(unversioned build)"
#endif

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
    zemtra::headless::TerminationWatch watch;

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
    watch.stopped();
    return EXIT_SUCCESS;
}
