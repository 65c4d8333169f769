#pragma once

#include <string>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

// The desktop side of the program: the single-instance lock, the page service, the window
// with the settings page, the tray and the status loop, run on the calling (main) thread.
class DesktopShell {
public:
    // `configFile`: the config.json the page reads and saves.
    DesktopShell(Server& server, bool minimized, std::string configFile)
        : server_(server), minimized_(minimized), configFile_(std::move(configFile)) {}

    // Runs until "Quit"; returns the application's exit status. A second copy of the
    // program hands over to the first and returns 0 at once.
    int run(int& argc, char** argv);

private:
    Server& server_;
    bool minimized_;
    std::string configFile_;
};

}  // namespace zemtra::gui
