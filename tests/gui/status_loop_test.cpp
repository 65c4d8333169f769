/*
 * Runs StatusLoop with a proxy, a page bridge, a tray icon and a window, and checks what its ticks
 * do: send a stats event through the bridge, rewrite the tray's tooltip when the running state has
 * changed, and bring a visible window to the front once, unless the program started minimized. The
 * ticks need Qt's event loop, so they come only while a test waits. A waitUntil whose condition is
 * always false is used as a pause that lets events run.
 */
#include "status_loop.hpp"

#include <chrono>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "page_bridge.hpp"
#include "page_driver.hpp"
#include "settings_window.hpp"
#include "support/proxy_fixture.hpp"
#include "tray_icon.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::CallResult;
using zemtra::gui::PageBridge;
using zemtra::gui::SettingsWindow;
using zemtra::gui::StatusLoop;
using zemtra::gui::TrayIcon;

class StatusLoopTest : public testing::Test {
protected:
    void SetUp() override {
        proxy_.configure({{"default", "http://127.0.0.1:9"}});
        QObject::connect(&bridge_, &PageBridge::event, [this](const QString& name, const QString& data) {
            events_.push_back({name, data, clock_.elapsed()});
        });
        // Started last, just before the test body builds its loop, so atMs is close to the time
        // since loop.start().
        clock_.start();
    }

    // Takes another window's focus away, as a user working elsewhere would.
    void focusElsewhere() {
        elsewhere_.show();
        elsewhere_.activateWindow();
        // Activation is complete only after the window system has answered, so wait for Qt to
        // report it before the test goes on.
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &elsewhere_; }, 2s));
    }

    struct Event {
        QString name;
        QString data;
        qint64 atMs;
    };
    zemtra::test::ProxyUnderTest proxy_;
    PageBridge bridge_{[](std::string_view, std::string_view) { return CallResult{true, "null", {}}; }};
    SettingsWindow window_;
    QWidget elsewhere_;
    // Built from proxy_ and window_, so it has to be declared after both: members are initialized
    // in the order of declaration.
    TrayIcon tray_{proxy_.app(), window_, QIcon()};
    std::vector<Event> events_;
    QElapsedTimer clock_;
};

TEST_F(StatusLoopTest, StatsGoOutEveryTwoSecondsWhileTheWindowIsHidden) {
    StatusLoop loop(proxy_.app(), bridge_, tray_, window_, false);
    loop.start();
    ASSERT_FALSE(window_.isVisible());
    waitUntil([] { return false; }, 4500ms);
    // Ticks fall at about 2000 and 4000 ms. The pause of 4500 ms takes in both and ends well
    // before the one at 6000.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_GE(events_[0].atMs, 1900);  // nothing before the first tick
    EXPECT_LE(events_[0].atMs, 2600);
    EXPECT_GE(events_[1].atMs - events_[0].atMs, 1800);
    EXPECT_LE(events_[1].atMs - events_[0].atMs, 2400);
    for (const Event& event : events_) {
        EXPECT_EQ(event.name, "stats");
        // This proxy was never started, hence running is false and the address is empty.
        EXPECT_TRUE(event.data.startsWith(QLatin1String("{\"running\":false,\"addr\":\"\""))) << event.data.toStdString();
    }
}

TEST_F(StatusLoopTest, TooltipFollowsTheRunningStateWithinATick) {
    StatusLoop loop(proxy_.app(), bridge_, tray_, window_, true);
    // A short interval keeps the test quick: the 1 s allowed below holds about ten ticks, though
    // one should be enough.
    loop.start(100ms);
    ASSERT_FALSE(proxy_.start());
    const QString running = QStringLiteral("Zemtra Proxy \u2014 running on ") +
                            QString::fromStdString(proxy_.server().Addr());
    EXPECT_TRUE(waitUntil([&] { return tray_.tooltip() == running; }, 1s)) << tray_.tooltip().toStdString();
    proxy_.stop();
    EXPECT_TRUE(waitUntil([&] { return tray_.tooltip() == QStringLiteral("Zemtra Proxy \u2014 stopped"); }, 1s));
}

TEST_F(StatusLoopTest, TooltipStaysWhileTheRunningStateDoesNot) {
    // The proxy runs before the loop is built, so the loop starts out from the running state and
    // its ticks see no change.
    ASSERT_FALSE(proxy_.start());
    StatusLoop loop(proxy_.app(), bridge_, tray_, window_, true);
    loop.start(100ms);
    // Only a change of the running state rewrites the tooltip.
    tray_.setTrayTooltip(true, "old:1");
    // Long enough for three ticks, each of which would replace the planted "old:1" if it rewrote
    // the tooltip without a change.
    waitUntil([] { return false; }, 350ms);
    EXPECT_EQ(tray_.tooltip(), QStringLiteral("Zemtra Proxy \u2014 running on old:1"));
}

TEST_F(StatusLoopTest, FocusesAVisibleWindowOnceOnly) {
    window_.show();
    focusElsewhere();
    StatusLoop loop(proxy_.app(), bridge_, tray_, window_, false);
    loop.start(100ms);
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &window_; }, 2s));

    focusElsewhere();
    // Hiding and showing the window again must not earn it a second focus.
    window_.hide();
    window_.show();
    focusElsewhere();
    waitUntil([] { return false; }, 400ms);
    EXPECT_EQ(QApplication::activeWindow(), &elsewhere_);
}

TEST_F(StatusLoopTest, NeverFocusesWhenStartedMinimized) {
    StatusLoop loop(proxy_.app(), bridge_, tray_, window_, true);
    loop.start(100ms);
    waitUntil([] { return false; }, 250ms);
    window_.show();  // shown from the tray later
    focusElsewhere();
    waitUntil([] { return false; }, 400ms);
    EXPECT_EQ(QApplication::activeWindow(), &elsewhere_);
    // The pauses add up to 650 ms, about six ticks. Four or more events show that the loop was
    // ticking all along, so the window was left alone by choice and not because nothing ran.
    EXPECT_GE(events_.size(), 4u);
}

}  // namespace
