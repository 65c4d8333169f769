#include "single_instance_guard.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

#include "page_driver.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::SingleInstanceGuard;

QString uniqueName() {
    return QStringLiteral("zemtra-guard-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(SingleInstanceGuard, FixedPerUserName) {
    EXPECT_EQ(SingleInstanceGuard::defaultName(), SingleInstanceGuard::defaultName());
    EXPECT_TRUE(SingleInstanceGuard::defaultName().startsWith(QLatin1String("com.zemtra.proxy.")));
}

TEST(SingleInstanceGuard, ASecondCopyHandsOverToTheFirst) {
    const QString name = uniqueName();
    SingleInstanceGuard first(name);
    ASSERT_TRUE(first.claim());
    QSignalSpy shown(&first, &SingleInstanceGuard::secondLaunch);

    // The later copy blocks while it hands over; the first answers on its event loop, which
    // runs in this test only between the claims.
    SingleInstanceGuard second(name);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }, 2s));
    SingleInstanceGuard third(name);
    EXPECT_FALSE(third.claim());
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 2; }, 2s));
}

TEST(SingleInstanceGuard, ASocketLeftByACrashedCopyDoesNotBlock) {
    const QString name = uniqueName();
    // What a killed first copy leaves: a bound socket file nobody listens on.
    const QString path = QDir::tempPath() + QLatin1Char('/') + name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    SingleInstanceGuard fresh(name);
    EXPECT_TRUE(fresh.claim());
    QSignalSpy shown(&fresh, &SingleInstanceGuard::secondLaunch);
    SingleInstanceGuard later(name);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }, 2s));
}

}  // namespace
