/*
 * Routes the tray's menu and clicks to the service and the settings window. Opening goes through
 * the window's reveal(), while quitting calls the service first and then emits quitRequested,
 * which leaves ending the application to the receiver.
 */
#include "tray_icon.hpp"

#include "settings_window.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

TrayIcon::TrayIcon(ProxyApp& app, SettingsWindow& window, const QIcon& icon, QObject* parent)
    : QObject(parent), app_(app), window_(window) {
    connect(menu_.addAction(QStringLiteral("Start / Stop proxy")), &QAction::triggered, this, [this] { toggleProxy(); });
    menu_.addSeparator();
    connect(menu_.addAction(QStringLiteral("Open Zemtra Proxy")), &QAction::triggered, this,
            [this] { window_.reveal(); });
    menu_.addSeparator();
    connect(menu_.addAction(QStringLiteral("Quit")), &QAction::triggered, this, [this] { quit(); });

    tray_.setIcon(icon);
    const Stats stats = app_.GetStats();
    setTrayTooltip(stats.Running, stats.Addr);
    tray_.setContextMenu(&menu_);
    // A left click shows the window; the right button opens the menu.
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the right button's Context, are ignored, so opening the menu does
        // not bring up the window too.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) window_.reveal();
    });
}

void TrayIcon::setTrayTooltip(bool running, const std::string& addr) {
    tray_.setToolTip(running ? QStringLiteral("Zemtra Proxy \u2014 running on ") + QString::fromStdString(addr)
                             : QStringLiteral("Zemtra Proxy \u2014 stopped"));
}

// The tooltip is not touched here: it follows at the status loop's next tick that sees the changed
// state.
void TrayIcon::toggleProxy() { app_.toggleServer(); }

void TrayIcon::quit() {
    app_.quit();
    emit quitRequested();
}

}  // namespace zemtra::gui
