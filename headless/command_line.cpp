/*
 * Reads the arguments left to right into a freshly reset result and returns at the first one it
 * cannot accept, so after an error the result may hold what came before it.
 */
#include "command_line.hpp"

#include <string_view>

namespace zemtra::headless {

Error readCommandLine(int argc, const char* const* argv, CommandLine& out) {
    out = {};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            out.help = true;
        } else if (argument == "--version") {
            out.version = true;
        } else if (argument == "--config") {
            if (i + 1 == argc || std::string_view(argv[i + 1]).empty()) return Error("--config needs a file name");
            // Stepping over the file name keeps the loop from reading it as an argument; a
            // repeated switch overwrites the earlier name.
            out.configFile = argv[++i];
        } else if (argument.starts_with("--config=")) {
            if (argument.size() == 9) return Error("--config needs a file name");
            out.configFile = std::string(argument.substr(9));
        } else if (argument.starts_with("-")) {
            return Error("unknown option " + std::string(argument));
        } else {
            return Error("unexpected argument " + std::string(argument));
        }
    }
    return {};
}

}  // namespace zemtra::headless
