#include "single_instance_guard.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

#include "settings/settings_files.hpp"
#include "page_driver.hpp"
#include "support/scoped_env.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::SingleInstanceGuard;

QString uniqueName() {
    return QStringLiteral("zemtra-guard-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A bound socket file nobody listens on, as a killed copy leaves; the descriptor when `listening`.
int bindSocket(const QString& path, bool listening = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (listening && ::listen(fd, 4) == 0) return fd;
    ::close(fd);
    return -1;
}

QString stat(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("missing");
    return QString::number(st.st_mode & 07777, 8);
}

TEST(SingleInstanceGuard, PerUserNameInAFolderOfTheUsersOwn) {
    zemtra::test::TempDir dir;
    const QString base = QString::fromStdString(dir.path());
    {
        zemtra::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.file("run").c_str());
        EXPECT_EQ(SingleInstanceGuard::defaultName(), base + "/run/zemtra-proxy-gui.socket");
        EXPECT_EQ(stat(base + "/run"), "700");
        EXPECT_EQ(SingleInstanceGuard::defaultName(), SingleInstanceGuard::defaultName());
    }
    // Without the runtime folder (or with an unusable one), the user's cache folder.
    std::filesystem::create_directory(dir.file("linked-to"));
    std::filesystem::create_directory_symlink(dir.file("linked-to"), dir.file("linked"));
    const std::string linked = dir.file("linked");
    for (const char* runtime : {static_cast<const char*>(nullptr), "relative", linked.c_str()}) {
        zemtra::test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", runtime);
        zemtra::test::ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache").c_str());
        EXPECT_EQ(SingleInstanceGuard::defaultName(), base + "/cache/zemtra-proxy/zemtra-proxy-gui.socket")
            << (runtime ? runtime : "unset");
        EXPECT_EQ(stat(base + "/cache/zemtra-proxy"), "700");
    }
}

// Another account's socket at our name is no copy of ours, even one that listens: it would
// otherwise keep the program from ever starting.
TEST(SingleInstanceGuard, AnotherUsersSocketIsTakenOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
    zemtra::test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("zemtra-proxy-gui.socket"));
    const int foreign = bindSocket(path, true);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), 65534, 65534), 0);

    SingleInstanceGuard guard(path);
    EXPECT_TRUE(guard.claim());
    EXPECT_TRUE(zemtra::platform::isOwnSocket(path.toStdString()));
    // Nothing was handed to the foreign listener.
    ::fcntl(foreign, F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept(foreign, nullptr, nullptr), 0);
    ::close(foreign);

    QSignalSpy shown(&guard, &SingleInstanceGuard::secondLaunch);
    SingleInstanceGuard later(path);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }, 2s));

    // On quitting, the next copy takes over at once.
    guard.release();
    SingleInstanceGuard next(path);
    EXPECT_TRUE(next.claim());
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
    bindSocket(path);
    ASSERT_TRUE(QFile::exists(path));

    SingleInstanceGuard fresh(name);
    EXPECT_TRUE(fresh.claim());
    QSignalSpy shown(&fresh, &SingleInstanceGuard::secondLaunch);
    SingleInstanceGuard later(name);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }, 2s));
}

}  // namespace
