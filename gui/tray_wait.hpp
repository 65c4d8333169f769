#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QTimer>

namespace zemtra::gui {

// At login the panel's tray often comes up seconds after the programs started with it: checks
// for one every period until it comes or the limit passes.
class TrayWait : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPeriod{1000};
    static constexpr std::chrono::milliseconds kLimit{30'000};

    using Probe = std::function<bool()>;
    explicit TrayWait(Probe trayAvailable, std::chrono::milliseconds period = kPeriod,
                      std::chrono::milliseconds limit = kLimit, QObject* parent = nullptr);

    // The first check comes one period later; exactly one of the signals follows.
    void start();

signals:
    void trayCame();
    void noTray();

private:
    void check();

    Probe trayAvailable_;
    int checksLeft_;
    QTimer timer_;
};

}  // namespace zemtra::gui
