/*
 * Chooses the settings and log paths for the running process, falling back to places near the
 * executable when a user folder can't be determined.
 */
#include "desktop_files.hpp"

#include <QtGlobal>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

namespace {
constexpr const char* kFolder = "zemtra-proxy";
}

DesktopFiles DesktopFiles::forThisProcess() {
    const std::string besideLog = platform::joinPath(ExeDir(), kDesktopLogName);
#ifdef Q_OS_WIN
    return {ConfigPath(), besideLog};
#else
    const std::string beside = ConfigPath(ConfigPlace::BesideExecutable);
    // This check comes first: an existing file here decides both paths, and the user folders are
    // not looked up.
    if (platform::pathExists(beside)) return {beside, besideLog};
    DesktopFiles files;
    std::string configHome;
    std::string stateHome;
    // Without even a home folder the described places are all there is.
    files.config = userFolder(kConfigHome, configHome)
                       ? ConfigPath()
                       : platform::joinPath(platform::joinPath(configHome, kFolder), kConfigFileName);
    // A userFolder error counts as true and selects the fallback, separately for log and settings.
    files.log = userFolder(kStateHome, stateHome)
                    ? besideLog
                    : platform::joinPath(platform::joinPath(stateHome, kFolder), kDesktopLogName);
    return files;
#endif
}

}  // namespace zemtra::gui
