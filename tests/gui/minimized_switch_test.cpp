/*
 * Checks that hasMinimizedSwitch accepts "--minimized" at any position after the program path,
 * repeated or not, and rejects near spellings such as another case, an attached value or a leading
 * space.
 */
#include "minimized_switch.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(MinimizedSwitch, OnlyTheExactArgumentAfterTheProgramPath) {
    const struct {
        std::vector<const char*> argv;
        bool minimized;
    } cases[] = {
        {{"zemtra-proxy-gui"}, false},
        {{"zemtra-proxy-gui", "--minimized"}, true},
        {{"zemtra-proxy-gui", "--other", "x", "--minimized"}, true},
        {{"zemtra-proxy-gui", "--minimized", "--minimized"}, true},
        {{"zemtra-proxy-gui", "--Minimized"}, false},
        {{"zemtra-proxy-gui", "--minimized=true"}, false},
        {{"zemtra-proxy-gui", "-minimized"}, false},
        {{"zemtra-proxy-gui", "/minimized"}, false},
        {{"zemtra-proxy-gui", " --minimized"}, false},
        {{"--minimized"}, false},  // the program's own path is not an argument
    };
    for (const auto& c : cases) {
        // The vector has no null pointer at its end, unlike the argv of main, so the count is the
        // only limit on the scan.
        EXPECT_EQ(zemtra::gui::hasMinimizedSwitch(static_cast<int>(c.argv.size()), c.argv.data()), c.minimized)
            << c.argv.back();
    }
}

}  // namespace
