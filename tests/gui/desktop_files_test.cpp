/*
 * Checks which config and log paths the desktop program chooses when no config.json lies beside
 * the executable. Each case sets the XDG variables and then asks DesktopFiles::forThisProcess,
 * which has to work the paths out afresh on every call for the cases to differ.
 */
#include "desktop_files.hpp"

#include <gtest/gtest.h>

#include "settings/settings_files.hpp"
#include "support/scoped_env.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace {

using zemtra::gui::DesktopFiles;
using zemtra::test::ScopedEnv;
using zemtra::test::TempDir;

// An installed copy (no config.json beside the test executable): the user's XDG folders,
// whatever the working directory.
TEST(DesktopFiles, AnInstalledCopyKeepsItsFilesInTheUsersFolders) {
    ASSERT_FALSE(zemtra::platform::pathExists(zemtra::ConfigPath(zemtra::ConfigPlace::BesideExecutable))) << "a config.json beside the test is in the way";
    TempDir home;
    // HOME points at a temporary folder, so the fallback paths are known in advance and do not
    // depend on the account running the test.
    ScopedEnv homeVar("HOME", home.path().c_str());
    // A null entry stands for an unset variable. The config then falls back to .config under HOME
    // and the log to .local/state, each decided by its own variable.
    const struct {
        const char* configHome;
        const char* stateHome;
        std::string config;
        std::string log;
    } cases[] = {
        {"/xdg/config", "/xdg/state", "/xdg/config/zemtra-proxy/config.json", "/xdg/state/zemtra-proxy/zemtra-proxy-gui.log"},
        {nullptr, nullptr, home.file(".config/zemtra-proxy/config.json"),
         home.file(".local/state/zemtra-proxy/zemtra-proxy-gui.log")},
        // Relative values are invalid and ignored.
        {"relative", "", home.file(".config/zemtra-proxy/config.json"),
         home.file(".local/state/zemtra-proxy/zemtra-proxy-gui.log")},
    };
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        const DesktopFiles files = DesktopFiles::forThisProcess();
        EXPECT_EQ(files.config, c.config) << (c.configHome ? c.configHome : "unset");
        EXPECT_EQ(files.log, c.log) << (c.stateHome ? c.stateHome : "unset");
    }
}

}  // namespace
