#pragma once

#include <string>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

class SettingsWindow;

// The tray icon with its tooltip and menu: Start / Stop, Open, Quit. It reaches the proxy
// through the page service, as the page does.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(ProxyApp& app, SettingsWindow& window, const QIcon& icon, QObject* parent = nullptr);

    void setTrayTooltip(bool running, const std::string& addr);
    QString tooltip() const { return tray_.toolTip(); }
    QMenu& menu() { return menu_; }
    void show() { tray_.show(); }

    // The menu's Start / Stop: stops a running proxy, starts a stopped one. A failed start is
    // logged; the tooltip follows at the next status tick.
    void toggleProxy();

signals:
    // After "Quit" stopped the proxy: the application is to end.
    void quitRequested();

private:
    void quit();

    ProxyApp& app_;
    SettingsWindow& window_;
    QMenu menu_;
    QSystemTrayIcon tray_;
};

}  // namespace zemtra::gui
