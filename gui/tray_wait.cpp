/*
 * Polls a caller's probe on a repeating timer and emits one signal, when the probe first succeeds
 * or when the checks run out.
 */
#include "tray_wait.hpp"

namespace zemtra::gui {

TrayWait::TrayWait(Probe trayAvailable, std::chrono::milliseconds period, std::chrono::milliseconds limit,
                   QObject* parent)
    : QObject(parent),
      trayAvailable_(std::move(trayAvailable)),
      checksLeft_(static_cast<int>(std::max<std::int64_t>(1, limit / period))) {
    timer_.setInterval(period);
    connect(&timer_, &QTimer::timeout, this, &TrayWait::check);
}

void TrayWait::start() { timer_.start(); }

void TrayWait::check() {
    if (trayAvailable_()) {
        timer_.stop();
        emit trayCame();
    } else if (--checksLeft_ == 0) {
        timer_.stop();
        emit noTray();
    }
}

}  // namespace zemtra::gui
