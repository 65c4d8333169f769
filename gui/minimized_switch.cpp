/*
 * Scans the arguments from index 1, past the program's path, and stops at the first exact match;
 * "--minimized=1" does not count.
 */
#include "minimized_switch.hpp"

#include <string_view>

namespace zemtra::gui {

bool hasMinimizedSwitch(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--minimized") return true;
    }
    return false;
}

}  // namespace zemtra::gui
