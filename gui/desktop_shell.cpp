#include "desktop_shell.hpp"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "asset_scheme_handler.hpp"
#include "desktop/native_desktop.hpp"
#include "offline_interceptor.hpp"
#include "own_origin_channel.hpp"
#include "page_bridge.hpp"
#include "settings_window.hpp"
#include "shared_gl_context.hpp"
#include "single_instance_guard.hpp"
#include "status_loop.hpp"
#include "tray_icon.hpp"
#include "tray_wait.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

namespace {

// The engine's second zygote starts helper processes without a sandbox. Its GPU and network
// services run in the main process here, so it would start none and only hold about 10 MB
// while the window is hidden; a helper that ever needs it is started directly instead. Added
// to the user's own flags, which the engine reads when the window is first shown.
void leaveOutUnsandboxedZygote() {
#if defined(Q_OS_LINUX)
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-unsandboxed-zygote")) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-unsandboxed-zygote").trimmed());
    }
#endif
}

}  // namespace

int DesktopShell::run(int& argc, char** argv) {
    leaveOutUnsandboxedZygote();
    deferSharedGlContext();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zemtra Proxy"));
    // The window's app id on Wayland, matched by docks to the launcher of this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("zemtra-proxy"));
    QApplication::setQuitOnLastWindowClosed(false);  // the program lives in the tray

    // A second copy ends here; its own proxy start has already been tried (and normally
    // failed on the busy port).
    SingleInstanceGuard guard;
    if (!guard.claim()) return 0;

    NativeDesktop desktop;
    ProxyApp service(server_, desktop, configFile_);
    PageBridge bridge([&service](std::string_view name, std::string_view arguments) {
        return service.call(name, arguments);
    });

    AssetSchemeHandler assets;
    OfflineInterceptor offline;
    QWebChannel channel;
    channel.registerObject(QStringLiteral("bridge"), &bridge);

    const QIcon icon(QStringLiteral(":/icons/zemtra-proxy.ico"));
    QApplication::setWindowIcon(icon);

    // The web engine starts with the first page, when the window is first shown; a page made
    // then asks for the figures itself, so none of the "stats" sent before is missed.
    SettingsWindow window([&assets, &offline, &channel](QWebEnginePage& page) {
        QWebEngineProfile* profile = page.profile();
        if (profile->urlSchemeHandler(AssetSchemeHandler::kScheme) == nullptr) {
            profile->installUrlSchemeHandler(AssetSchemeHandler::kScheme, &assets);
            profile->setUrlRequestInterceptor(&offline);
        }
        attachChannelForOwnOrigin(page, channel);
    });
    QObject::connect(&guard, &SingleInstanceGuard::secondLaunch, &window, &SettingsWindow::reveal);

    // Quit means the process ends now: probes waiting on a silent upstream are ended rather
    // than waited for, and the next launch may take over at once. exit(), not quit(): quit()
    // first asks the visible windows to close, and the settings window refuses by hiding.
    auto quit = [&service, &guard] {
        service.quit();
        guard.release();
        QApplication::exit(0);
    };
    TrayIcon tray(service, window, icon);
    QObject::connect(&tray, &TrayIcon::quitRequested, &app, quit);
    QObject::connect(&window, &SettingsWindow::quitRequested, &app, quit);

    auto withoutTray = [&window] {
        processLog().line("no system tray: the window stays open, and closing it quits");
        window.setQuitOnClose(true);
        window.show();
    };
    TrayWait trayWait(&QSystemTrayIcon::isSystemTrayAvailable);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
        if (!minimized_) window.show();
    } else if (minimized_) {
        // Started at login before the panel: hidden until a tray comes, shown if none does.
        QObject::connect(&trayWait, &TrayWait::trayCame, &tray, &TrayIcon::show);
        QObject::connect(&trayWait, &TrayWait::noTray, &window, withoutTray);
        trayWait.start();
    } else {
        withoutTray();
    }

    StatusLoop status(service, bridge, tray, window, minimized_);
    status.start();
    return app.exec();
}

}  // namespace zemtra::gui
