#pragma once

#include <string>

namespace zemtra::gui {

inline constexpr const char* kDesktopLogName = "zemtra-proxy-gui.log";

// Where the desktop program keeps its settings and its log. A portable copy (a config.json
// beside the executable) keeps both beside it. An installed one on Linux keeps them in the
// user's XDG folders, whatever folder it was started from; on Windows the described places
// stay: config.json beside the executable or in the working directory, the log beside the
// executable.
struct DesktopFiles {
    std::string config;
    std::string log;

    static DesktopFiles forThisProcess();
};

}  // namespace zemtra::gui
