#include "settings_window.hpp"

#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "asset_scheme_handler.hpp"
#include "settings_view.hpp"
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
    window.show();
    ASSERT_NE(window.view(), nullptr);
    EXPECT_EQ(window.view()->page()->backgroundColor(), QColor(32, 32, 36, 255));
    EXPECT_EQ(window.view()->size(), QSize(500, 780));
}

// Hidden in the tray, the program holds no web view; the first show makes one, prepared
// before it loads, and every later show keeps it (and what was typed into it).
TEST(SettingsWindow, TheViewIsMadeAtTheFirstShowAndKept) {
    installPageAssets();
    int prepared = 0;
    SettingsWindow window([&](QWebEnginePage& page) {
        ++prepared;
        EXPECT_TRUE(page.url().isEmpty()) << "prepared after the load began";
    });
    window.hide();
    EXPECT_EQ(window.view(), nullptr);
    EXPECT_EQ(prepared, 0);

    window.show();
    zemtra::gui::SettingsView* view = window.view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(prepared, 1);
    PageDriver page(*view);
    ASSERT_TRUE(waitUntil([&] { return page.eval("document.getElementById('host') !== null").toBool(); }, 30s));
    page.eval("document.getElementById('host').value = 'typed, not saved'");

    window.hide();
    window.reveal();
    EXPECT_EQ(window.view(), view);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(page.eval("document.getElementById('host').value").toString(), "typed, not saved");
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

// The page as a person sees it; the picture stays in the build folder to look at.
TEST(SettingsWindow, ShowsThePage) {
    installPageAssets();
    SettingsWindow window;
    window.show();
    PageDriver page(*window.view());
    ASSERT_TRUE(page.load(zemtra::gui::AssetSchemeHandler::startUrl()));
    const QColor pageBackground(0x20, 0x20, 0x20);
    QImage shot;
    int inked = 0;
    // The first frames can come a little after the load, and an early one may still be the
    // engine's blank white: wait for the page's own background with text on it.
    waitUntil(
        [&] {
            shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
            inked = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) inked += QColor(shot.pixel(x, y)) != pageBackground;
            }
            return inked > 500 && shot.width() * shot.height() - inked > 5000;
        },
        10s);
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath("settings-window.png");
    shot.save(path);
    EXPECT_EQ(shot.size(), QSize(500, 780));
    EXPECT_GT(inked, 500) << "blank window, see " << path.toStdString();
    const int background = shot.width() * shot.height() - inked;
    EXPECT_GT(background, 5000) << "the page background is missing, see " << path.toStdString();
}

}  // namespace
