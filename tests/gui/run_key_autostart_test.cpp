/*
 * Checks how an autostart command line is built, taken apart again and kept in a QSettings store,
 * with an INI file in a temporary folder as the store. The string functions are tested without a
 * store. The later tests write through enable and disable, or straight into the store, and compare
 * the store's values with what status reports. An entry counts as enabled when the program in some
 * value is the running executable, so command and programOf have to agree on the quoting.
 */
#include "desktop/run_key_autostart.hpp"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using zemtra::gui::RunKeyAutostart;

TEST(RunKeyAutostart, CommandQuotesPathsWithBlanksTabsOrQuotes) {
    const struct {
        const char* path;
        const char* command;
    } cases[] = {
        {"/opt/zemtra/zemtra-proxy-gui", "/opt/zemtra/zemtra-proxy-gui --minimized"},
        {"/opt/my apps/zemtra-proxy-gui", "\"/opt/my apps/zemtra-proxy-gui\" --minimized"},
        {"/opt/tab\there/z", "\"/opt/tab\there/z\" --minimized"},
        {"/opt/q\"uote/z", "\"/opt/q\"uote/z\" --minimized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunKeyAutostart::command(QString::fromUtf8(c.path), {QStringLiteral("--minimized")}),
                  QString::fromUtf8(c.command));
    }
    // Reading back: after an opening quote the program runs to the closing one, so the blank in
    // "My Apps" stays in. Without quotes it ends at the blank before the arguments, or at the end
    // of the string.
    EXPECT_EQ(RunKeyAutostart::programOf(QStringLiteral("\"C:/My Apps/z.exe\" --minimized")), "C:/My Apps/z.exe");
    EXPECT_EQ(RunKeyAutostart::programOf(QStringLiteral("C:/Apps/z.exe --minimized")), "C:/Apps/z.exe");
    EXPECT_EQ(RunKeyAutostart::programOf(QStringLiteral("C:/Apps/z.exe")), "C:/Apps/z.exe");
}

// The Run key's logic against a file store: the registry is the same QSettings on Windows.
class RunKeyAutostartTest : public testing::Test {
protected:
    // Declared before store_, whose file path comes from it. Members are destroyed in reverse
    // order, so the store is closed before its folder is removed.
    QTemporaryDir dir_;
    QSettings store_{dir_.filePath("run.ini"), QSettings::IniFormat};
};

TEST_F(RunKeyAutostartTest, EnableWritesTheDefaultValueAndDisableRemovesIt) {
    RunKeyAutostart autostart(store_, QStringLiteral("/opt/my apps/zemtra-proxy-gui"));
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.status().error);

    // An Error is true when something failed, so ASSERT_FALSE means success here. The empty name
    // selects the default value name, zemtra-proxy.
    ASSERT_FALSE(autostart.enable(QString(), {QStringLiteral("--minimized")}));
    EXPECT_EQ(store_.value("zemtra-proxy").toString(), "\"/opt/my apps/zemtra-proxy-gui\" --minimized");
    EXPECT_TRUE(autostart.status().enabled);

    ASSERT_FALSE(autostart.disable(QString()));
    EXPECT_FALSE(store_.contains("zemtra-proxy"));
    EXPECT_FALSE(autostart.status().enabled);
}

TEST_F(RunKeyAutostartTest, StatusLooksForTheRunningExecutableInAnyValue) {
    store_.setValue("other-app", "C:/Other/other.exe --tray");
    RunKeyAutostart autostart(store_, QStringLiteral("C:/Apps/Zemtra/zemtra-proxy-gui.exe"));
    EXPECT_FALSE(autostart.status().enabled);

    store_.setValue("renamed by hand", "\"c:/apps/zemtra/ZEMTRA-PROXY-GUI.EXE\" --minimized");
    EXPECT_TRUE(autostart.status().enabled);  // case does not matter, the value's name neither

    // Same folder and same beginning of the file name, but another program: the whole path has to
    // match, not a part of it.
    RunKeyAutostart elsewhere(store_, QStringLiteral("C:/Apps/Zemtra/zemtra-proxy-gui-old.exe"));
    EXPECT_FALSE(elsewhere.status().enabled);
}

TEST_F(RunKeyAutostartTest, AStoreThatCannotBeWrittenIsAnError) {
    // A folder where the store's file should be: no user, root included, can write it.
    const QString path = dir_.filePath("store-is-a-folder");
    ASSERT_TRUE(QDir().mkpath(path));
    QSettings broken(path, QSettings::IniFormat);
    RunKeyAutostart autostart(broken, QStringLiteral("/opt/z"));
    // QSettings::setValue returns nothing, so a failed write shows only in the store's status
    // after a sync. That has to happen inside enable for the error to reach the caller.
    const zemtra::Error error = autostart.enable(QString(), {QStringLiteral("--minimized")});
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "writing the autostart entry: access denied");
}

}  // namespace
