#pragma once

#include <chrono>

#include <QObject>
#include <QTimer>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

class PageBridge;
class SettingsWindow;
class TrayIcon;

// Every period: the statistics to the page as "stats", the tooltip when the running state
// changed, and once, the focus for a window that was not started hidden.
class StatusLoop : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPeriod{2000};

    StatusLoop(ProxyApp& app, PageBridge& bridge, TrayIcon& tray, SettingsWindow& window, bool minimized,
               QObject* parent = nullptr);
    // The first tick comes one period later.
    void start(std::chrono::milliseconds period = kPeriod);

private:
    void tick();

    ProxyApp& app_;
    PageBridge& bridge_;
    TrayIcon& tray_;
    SettingsWindow& window_;
    bool lastRunning_ = false;
    bool focusDone_;
    QTimer timer_;
};

}  // namespace zemtra::gui
