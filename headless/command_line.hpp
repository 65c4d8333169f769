#pragma once

#include <optional>
#include <string>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::headless {

// The headless program's switches.
struct CommandLine {
    std::optional<std::string> configFile;  // --config FILE (or --config=FILE)
    bool help = false;
    bool version = false;
};

// An unknown switch, a missing file name or a stray argument is an error of one line.
Error readCommandLine(int argc, const char* const* argv, CommandLine& out);

inline constexpr const char* kUsage =
    "Usage: zemtra-proxy [--config FILE]\n"
    "Serves the proxy until SIGINT or SIGTERM, logging to standard error.\n"
    "\n"
    "  --config FILE  read the settings from FILE; without it, config.json beside the\n"
    "                 executable, else in the working directory, else the defaults\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n";

}  // namespace zemtra::headless
