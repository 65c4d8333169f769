/*
 * Checks that TrayWait asks for a tray at a fixed interval until one is there or the time is up,
 * then gives exactly one answer, trayCame or noTray.
 */
#include "tray_wait.hpp"

#include <chrono>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "page_driver.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::TrayWait;

TEST(TrayWait, ATrayThatComesLateIsTakenAndNoneAtAllIsSaid) {
    const struct {
        int trayAtCheck;  // 0: never
        int came, none, checks;
    } cases[] = {
        {1, 1, 0, 1},
        {4, 1, 0, 4},
        {0, 0, 1, 5},  // 50 ms of 10 ms checks
    };
    for (const auto& c : cases) {
        int checks = 0;
        // The probe counts its own calls and says yes at call number trayAtCheck. Counting begins
        // at 1, so 0 never matches.
        TrayWait wait([&] { return ++checks == c.trayAtCheck; }, 10ms, 50ms);
        QSignalSpy came(&wait, &TrayWait::trayCame);
        QSignalSpy none(&wait, &TrayWait::noTray);
        wait.start();
        EXPECT_TRUE(waitUntil([&] { return came.count() + none.count() > 0; }, 2s)) << c.trayAtCheck;
        waitUntil([] { return false; }, 100ms);  // nothing more comes after the answer
        EXPECT_EQ(came.count(), c.came) << c.trayAtCheck;
        EXPECT_EQ(none.count(), c.none) << c.trayAtCheck;
        // Counted after the extra pause, so it also shows that the checks stopped with the answer.
        EXPECT_EQ(checks, c.checks) << c.trayAtCheck;
    }
}

}  // namespace
