#pragma once

#include "zemtraproxy/front/server.hpp"

namespace zemtra::gui {

// The desktop side of the program: the single-instance lock, the page service, the window
// with the settings page, the tray and the status loop, run on the calling (main) thread.
class DesktopShell {
public:
    DesktopShell(Server& server, bool minimized) : server_(server), minimized_(minimized) {}

    // Runs until "Quit"; returns the application's exit status. A second copy of the
    // program hands over to the first and returns 0 at once.
    int run(int& argc, char** argv);

private:
    Server& server_;
    bool minimized_;
};

}  // namespace zemtra::gui
