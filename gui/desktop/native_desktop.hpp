#pragma once

#include <string>
#include <vector>

#include <QStringList>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

// What the page service needs of the desktop the program runs on: login autostart and the
// file browser. One implementation per platform (native_desktop_linux.cpp, _windows.cpp).
class NativeDesktop : public DesktopIntegration {
public:
    AutostartStatus autostartStatus() override;
    Error enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) override;
    Error disableAutostart() override;
    void showInFileBrowser(const std::string& path) override;

    // The file browser's program and arguments when it is started directly.
    struct Launch {
        QString program;
        QStringList arguments;
    };
    static Launch fileBrowserLaunch(const std::string& path);
};

}  // namespace zemtra::gui
