// The desktop program: the proxy with its tray icon and settings window.
#include <csignal>
#include <cstdlib>
#include <string>

#include "asset_scheme_handler.hpp"
#include "desktop_files.hpp"
#include "desktop_shell.hpp"
#include "minimized_switch.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error value, not a signal
#endif
    const auto files = zemtra::gui::DesktopFiles::forThisProcess();
    (void)zemtra::platform::makePrivateFolder(zemtra::platform::directoryOf(files.log));  // else standard error
    zemtra::initLogging(files.log);
    const bool minimized = zemtra::gui::hasMinimizedSwitch(argc, argv);

    zemtra::Server server;
    server.Apply(zemtra::loadFrom(files.config));
    if (auto error = server.Start()) zemtra::processLog().list({"proxy failed to start:", error.message()});

    zemtra::gui::AssetSchemeHandler::registerScheme();  // before the application object
    const int status = zemtra::gui::DesktopShell(server, minimized, files.config).run(argc, argv);
    if (status != 0) zemtra::processLog().fatal("desktop shell ended with status " + std::to_string(status));
    return EXIT_SUCCESS;
}
