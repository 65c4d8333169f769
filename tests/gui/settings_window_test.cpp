#include "settings_window.hpp"

#include <chrono>

#include <QSignalSpy>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "page_driver.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::SettingsWindow;

TEST(SettingsWindow, TitleSizeAndBackground) {
    SettingsWindow window;
    EXPECT_EQ(window.windowTitle(), "Zemtra Proxy");
    EXPECT_EQ(window.size(), QSize(500, 780));
    EXPECT_EQ(window.minimumSize(), QSize(500, 780));  // not resizable
    EXPECT_EQ(window.maximumSize(), QSize(500, 780));
    EXPECT_EQ(window.page()->backgroundColor(), QColor(32, 32, 36, 255));
}

TEST(SettingsWindow, ClosingHidesAndRevealShowsAgain) {
    SettingsWindow window;
    QSignalSpy quit(&window, &SettingsWindow::quitRequested);
    window.show();
    ASSERT_TRUE(window.isVisible());
    EXPECT_TRUE(window.close() == false || !window.isVisible());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(quit.count(), 0);
    window.reveal();
    EXPECT_TRUE(window.isVisible());
}

TEST(SettingsWindow, MinimisingHidesAndRevealRestores) {
    SettingsWindow window;
    window.show();
    window.showMinimized();
    EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }, 2s));
    window.reveal();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
}

TEST(SettingsWindow, WithoutATrayClosingAsksToQuit) {
    SettingsWindow window;
    window.setQuitOnClose(true);
    QSignalSpy quit(&window, &SettingsWindow::quitRequested);
    window.show();
    window.close();
    EXPECT_EQ(quit.count(), 1);
}

}  // namespace
