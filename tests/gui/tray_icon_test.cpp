/*
 * Drives the tray icon through its menu, as a user would, and looks at the effect on the proxy,
 * the window and the log. Entries are found by their text and triggered directly, so no tray has
 * to be on the screen. The start and stop test also occupies the proxy's port with a plain socket
 * to force a failed start.
 */
#include "tray_icon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "settings_window.hpp"
#include "support/http_client.hpp"
#include "support/proxy_fixture.hpp"

namespace {

// A plain listener on 127.0.0.1:port; -1 when the port cannot be had.
int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test of fd comes first, so bind and listen are not called when no socket could be made.
    // A socket that was made but cannot be used is closed before returning.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it to free the port.
    return fd;
}

using zemtra::gui::SettingsWindow;
using zemtra::gui::TrayIcon;
using zemtra::test::ProxyUnderTest;

class TrayIconTest : public testing::Test {
protected:
    void SetUp() override { proxy_.configure({{"default", "http://127.0.0.1:9"}}); }

    // Matches the exact text, so changing a label in the menu also means changing it in these
    // tests.
    QAction* entry(const QString& text) {
        for (QAction* action : tray_.menu().actions()) {
            if (action->text() == text) return action;
        }
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }

    ProxyUnderTest proxy_;
    SettingsWindow window_;
    TrayIcon tray_{proxy_.app(), window_, QIcon(QStringLiteral(":/icons/zemtra-proxy.ico"))};
};

TEST_F(TrayIconTest, MenuEntriesInOrder) {
    QStringList entries;
    for (QAction* action : tray_.menu().actions()) entries << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(entries, (QStringList{"Start / Stop proxy", "-", "Open Zemtra Proxy", "-", "Quit"}));
}

TEST_F(TrayIconTest, TooltipTexts) {
    EXPECT_EQ(tray_.tooltip(), QStringLiteral("Zemtra Proxy \u2014 stopped"));  // stopped when built
    tray_.setTrayTooltip(true, "0.0.0.0:5100");
    EXPECT_EQ(tray_.tooltip(), QStringLiteral("Zemtra Proxy \u2014 running on 0.0.0.0:5100"));
    // The address is passed again on purpose: a stopped proxy's tooltip must leave it out.
    tray_.setTrayTooltip(false, "0.0.0.0:5100");
    EXPECT_EQ(tray_.tooltip(), QStringLiteral("Zemtra Proxy \u2014 stopped"));
}

TEST_F(TrayIconTest, StartStopTogglesTheProxyAndLogsAFailedStart) {
    entry("Start / Stop proxy")->trigger();
    ASSERT_TRUE(proxy_.server().Running());
    entry("Start / Stop proxy")->trigger();
    EXPECT_FALSE(proxy_.server().Running());

    // The port taken by another listener: the start fails and is logged, nothing else.
    const int taken = listenOn(static_cast<std::uint16_t>(proxy_.server().activeConfig()->Port));
    ASSERT_GE(taken, 0);
    // The other listener must still hold the port at this point, which is why it is closed only
    // after the trigger.
    entry("Start / Stop proxy")->trigger();
    ::close(taken);
    EXPECT_FALSE(proxy_.server().Running());
    EXPECT_TRUE(proxy_.waitForLog("proxy failed to start: "));
}

TEST_F(TrayIconTest, OpenShowsTheWindow) {
    ASSERT_FALSE(window_.isVisible());
    entry("Open Zemtra Proxy")->trigger();
    EXPECT_TRUE(window_.isVisible());
}

TEST_F(TrayIconTest, QuitStopsTheProxyFirst) {
    ASSERT_FALSE(proxy_.start());
    // Begins as true, so the last check fails if the signal never arrives.
    bool runningAtQuit = true;
    // The lambda runs during the emission itself and so sees the server as it is at that moment.
    // Looking after trigger() returns would not prove that the stop came before the signal.
    QObject::connect(&tray_, &TrayIcon::quitRequested, [&] { runningAtQuit = proxy_.server().Running(); });
    QSignalSpy quit(&tray_, &TrayIcon::quitRequested);
    entry("Quit")->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(runningAtQuit);
}

}  // namespace
