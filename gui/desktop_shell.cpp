#include "desktop_shell.hpp"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "asset_scheme_handler.hpp"
#include "native_desktop.hpp"
#include "offline_interceptor.hpp"
#include "page_bridge.hpp"
#include "settings_window.hpp"
#include "single_instance_guard.hpp"
#include "status_loop.hpp"
#include "tray_icon.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/service/proxy_app.hpp"

namespace zemtra::gui {

int DesktopShell::run(int& argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zemtra Proxy"));
    QApplication::setQuitOnLastWindowClosed(false);  // the program lives in the tray

    // A second copy ends here; its own proxy start has already been tried (and normally
    // failed on the busy port).
    SingleInstanceGuard guard;
    if (!guard.claim()) return 0;

    NativeDesktop desktop;
    ProxyApp service(server_, desktop);
    PageBridge bridge([&service](std::string_view name, std::string_view arguments) {
        return service.call(name, arguments);
    });

    AssetSchemeHandler assets;
    OfflineInterceptor offline;
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(AssetSchemeHandler::kScheme, &assets);
    QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(&offline);
    QWebChannel channel;
    channel.registerObject(QStringLiteral("bridge"), &bridge);

    const QIcon icon(QStringLiteral(":/icons/zemtra-proxy.ico"));
    QApplication::setWindowIcon(icon);

    SettingsWindow window;
    window.page()->setWebChannel(&channel);
    QObject::connect(&guard, &SingleInstanceGuard::secondLaunch, &window, &SettingsWindow::reveal);

    auto quit = [this] {
        server_.Stop();
        QApplication::quit();
    };
    TrayIcon tray(server_, window, icon);
    QObject::connect(&tray, &TrayIcon::quitRequested, &app, &QApplication::quit);
    QObject::connect(&window, &SettingsWindow::quitRequested, &app, quit);

    bool showWindow = !minimized_;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
    } else {
        processLog().line("no system tray: the window stays open, and closing it quits");
        window.setQuitOnClose(true);
        showWindow = true;
    }

    window.setUrl(AssetSchemeHandler::startUrl());
    StatusLoop status(server_, bridge, tray, window, minimized_);
    status.start();
    if (showWindow) window.show();
    return app.exec();
}

}  // namespace zemtra::gui
