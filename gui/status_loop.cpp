/*
 * Polls the service on a timer and passes what it finds to the page, the tray and the window.
 * start() notes the running state first, so tick() renews the tooltip only when a later reading
 * differs.
 */
#include "status_loop.hpp"

#include "page_bridge.hpp"
#include "settings_window.hpp"
#include "tray_icon.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

StatusLoop::StatusLoop(ProxyApp& app, PageBridge& bridge, TrayIcon& tray, SettingsWindow& window, bool minimized,
                       QObject* parent)
    : QObject(parent), app_(app), bridge_(bridge), tray_(tray), window_(window), focusDone_(minimized) {
    connect(&timer_, &QTimer::timeout, this, &StatusLoop::tick);
}

void StatusLoop::start(std::chrono::milliseconds period) {
    lastRunning_ = app_.GetStats().Running;
    timer_.start(period);
}

void StatusLoop::tick() {
    const Stats stats = app_.GetStats();
    bridge_.emitEvent(QStringLiteral("stats"), statsToJson(stats));
    if (stats.Running != lastRunning_) {
        tray_.setTrayTooltip(stats.Running, stats.Addr);
        lastRunning_ = stats.Running;
    }
    // While the window is hidden the flag stays unset, so focus is taken at the first tick that
    // finds it visible; later ticks leave the user's other windows in front.
    if (!focusDone_ && window_.isVisible()) {
        window_.raise();
        window_.activateWindow();
        focusDone_ = true;
    }
}

}  // namespace zemtra::gui
