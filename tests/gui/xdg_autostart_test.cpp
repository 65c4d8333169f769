// The Linux login autostart entry, in a scratch XDG_CONFIG_HOME.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../settings/settings_files.hpp"
#include "desktop/xdg_autostart.hpp"
#include "support/scoped_env.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::readText;
using test::writeText;

// Each test gets an empty configuration folder. The member order matters: the folder must exist
// before XDG_CONFIG_HOME can point to it.
class XdgAutostartTest : public ::testing::Test {
protected:
    std::string entryFile() const { return dir.file("autostart/zemtra-proxy.desktop"); }

    TempDir dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    XdgAutostart autostart;  // the running executable, the folder from the environment
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryStatusReadsItDisableRemovesIt) {
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.status().error);

    ASSERT_FALSE(autostart.enable("", {"--minimized"}));
    const std::string exe = *platform::executablePath();
    const std::string text = readText(entryFile());
    // The searches below include the line breaks around a key, so they match whole lines and not a
    // piece of a longer one.
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Zemtra Proxy\n"), std::string::npos) << text;
    EXPECT_EQ(XdgAutostart::execProgram(text), exe);
    EXPECT_NE(text.find(" --minimized\n"), std::string::npos) << text;

    const auto status = autostart.status();
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.error) << status.error.message();

    ASSERT_FALSE(autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(entryFile()));
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.disable());  // absent: not an error
}

TEST_F(XdgAutostartTest, EntryForAnotherExecutableOrSwitchedOffReadsAsDisabled) {
    // Writes to the same file as autostart, as folder and default name are the same, but names
    // another program. The file alone is therefore not enough: status compares the program in it
    // with its own, and a mismatch is no error.
    const XdgAutostart other(dir.path(), "/opt/other/zemtra-proxy");
    ASSERT_FALSE(other.enable("", {"--minimized"}));
    EXPECT_TRUE(other.status().enabled);
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.status().error);

    const struct {
        const char* added;
        bool enabled;
    } cases[] = {
        {"Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"X-GNOME-Autostart-enabled=true\nHidden=false\n", true},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(autostart.enable("", {"--minimized"}));
        ASSERT_TRUE(autostart.status().enabled);
        // The keys go at the end of the text, where they still belong to the [Desktop Entry]
        // group. Either switch alone turns the entry off, while the opposite values leave it on.
        writeText(entryFile(), readText(entryFile()) + c.added);
        EXPECT_EQ(autostart.status().enabled, c.enabled) << c.added;
        // Turning it on again writes a fresh entry without the switch.
        ASSERT_FALSE(autostart.enable("", {"--minimized"}));
        EXPECT_TRUE(autostart.status().enabled) << c.added;
    }
}

TEST_F(XdgAutostartTest, EmptyVariableMeansHomeConfig) {
    TempDir home;
    ScopedEnv homeVar("HOME", home.path().c_str());
    // An empty or relative value counts as unset, as the XDG base directory rules have it, and
    // .config under HOME is used.
    for (const char* value : {"", "relative/path"}) {
        ScopedEnv empty("XDG_CONFIG_HOME", value);
        // autostart was built while the variable still named the fixture's folder, yet it follows
        // the new value: the folder is looked up at each call, not remembered from construction.
        ASSERT_FALSE(autostart.enable("", {"--minimized"}));
        EXPECT_TRUE(std::filesystem::exists(home.file(".config/autostart/zemtra-proxy.desktop"))) << value;
        EXPECT_TRUE(autostart.status().enabled);
        ASSERT_FALSE(autostart.disable());
    }
    // Nothing may have gone to the fixture's folder in the meantime.
    EXPECT_FALSE(std::filesystem::exists(entryFile()));
}

TEST_F(XdgAutostartTest, NamedEntryAndBadNames) {
    ASSERT_FALSE(autostart.enable("custom", {}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("autostart/custom.desktop")));
    // The name becomes a file name in the autostart folder. A slash would point into another
    // folder, and the dot names stand for folders themselves, so each is refused with an error.
    for (const std::string bad : {"a/b", "..", "."}) {
        const Error error = autostart.enable(bad, {});
        EXPECT_TRUE(error) << bad;
    }
}

TEST_F(XdgAutostartTest, FailuresCarryTheSystemText) {
    // A plain file takes the place of the folder, so the folder cannot be made and the entry
    // cannot be written, even by root.
    writeText(dir.file("autostart"), "a file where the folder belongs");
    const Error error = autostart.enable("", {"--minimized"});
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("autostart"), std::string::npos) << error.message();
    // Which of the two errors comes up depends on the call that fails first. The expected words
    // are taken from the system's own error codes, as their text differs between C libraries.
    const bool systemWords = error.message().ends_with(std::make_error_code(std::errc::file_exists).message()) ||
                             error.message().ends_with(std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(systemWords) << error.message();
    EXPECT_FALSE(autostart.status().enabled);
}

TEST(XdgAutostartEntry, ExecQuotingReadsBackToTheSameProgram) {
    // Each path needs something else from the writer: nothing at all, quotes for a blank, a
    // doubled percent sign, escapes for quote, backtick, dollar and backslash, escapes for tab and
    // line break, and quotes for characters a shell would act on.
    const std::vector<std::string> programs = {
        "/usr/bin/zemtra-proxy",
        "/opt/Zemtra Proxy/zemtra-proxy",
        "/home/u/100%/zemtra",
        "/tmp/q\"uote/`tick`/$HOME/back\\slash",
        "/tmp/tab\there/new\nline",
        "/tmp/it's;(x)&|<>*?#~",
    };
    for (const auto& program : programs) {
        const std::string text = XdgAutostart::desktopEntry(program, {"--minimized", "two words"});
        // The count is the same for each path, so the line break inside "new\nline" must be
        // written as an escape and not as it is.
        EXPECT_EQ(XdgAutostart::execProgram(text), program) << text;
        // Every line but the last ends in a line break: nothing in the path broke a line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    }
    EXPECT_NE(XdgAutostart::desktopEntry("/opt/a b/x", {"--minimized"}).find("Exec=\"/opt/a b/x\" --minimized\n"),
              std::string::npos);
    // A percent sign starts a field code in an Exec line, so a literal one is written twice.
    EXPECT_NE(XdgAutostart::desktopEntry("/a/100%", {}).find("Exec=/a/100%%\n"), std::string::npos);
    // Two layers of escaping add up. The path has one backslash; quoting the argument makes it
    // two, and the escaping of string values in desktop files doubles both, so four end up in the
    // file. Reading has to undo the layers in the opposite order.
    EXPECT_NE(XdgAutostart::desktopEntry("/a\\b c", {}).find("Exec=\"/a\\\\\\\\b c\"\n"), std::string::npos);
}

TEST(XdgAutostartEntry, ReadsOnlyTheDesktopEntryGroup) {
    // The first group holds a wrong Exec and a Hidden=true, which would show in the results if
    // groups were ignored. The blanks around the equals sign in the right Exec must not end up in
    // the program.
    const std::string text =
        "# comment\n[Desktop Action x]\nExec=/wrong\nHidden=true\n[Desktop Entry]\nType=Application\n"
        "Exec = /right --minimized\nHidden=false\n";
    EXPECT_EQ(XdgAutostart::execProgram(text), "/right");
    EXPECT_FALSE(XdgAutostart::switchedOff(text));
    // A quote that is never closed gives no program at all, rather than the rest of the line. A
    // missing Exec key reads the same way.
    EXPECT_EQ(XdgAutostart::execProgram("[Desktop Entry]\nExec=\"/unclosed\n"), std::nullopt);
    EXPECT_EQ(XdgAutostart::execProgram("[Desktop Entry]\nName=x\n"), std::nullopt);
}

}  // namespace
}  // namespace zemtra::gui
