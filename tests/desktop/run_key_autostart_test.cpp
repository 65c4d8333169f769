// Login autostart in the Windows Run key: the command a value holds, everywhere; the registry
// itself on Windows (under Wine in scripts/windows-build.sh), in a key of the test's own.

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "desktop/run_key_autostart.hpp"

#ifdef _WIN32
#include "zemtraproxy/base/windows_text.hpp"
#endif

namespace zemtra::gui {
namespace {

// One blank, tab or quote anywhere puts the whole path in quotes, and a quote inside it is kept as
// it is. In the third path the first "\\t" is a backslash and a letter, while the "\t" before
// "here" is a real tab.
TEST(RunKeyCommand, QuotesPathsWithBlanksTabsOrQuotes) {
    const struct {
        const char* path;
        const char* command;
    } cases[] = {
        {"C:\\Zemtra\\zemtra-proxy-gui.exe", "C:\\Zemtra\\zemtra-proxy-gui.exe --minimized"},
        {"C:\\Program Files\\Zemtra Proxy\\zemtra-proxy-gui.exe", "\"C:\\Program Files\\Zemtra Proxy\\zemtra-proxy-gui.exe\" --minimized"},
        {"C:\\tab\there\\z.exe", "\"C:\\tab\there\\z.exe\" --minimized"},
        {"C:\\q\"uote\\z.exe", "\"C:\\q\"uote\\z.exe\" --minimized"},
    };
    for (const auto& c : cases) EXPECT_EQ(RunKeyAutostart::command(c.path, {"--minimized"}), c.command);
    // With no arguments the command is the bare path, without a trailing blank.
    EXPECT_EQ(RunKeyAutostart::command("C:\\z.exe", {}), "C:\\z.exe");
}

// The reverse of command(): leading blanks are skipped, then an opening quote decides the rule.
// With one, the program runs to the closing quote, or to the end if there is none; without one,
// "C:\Apps\z.exe --minimized" is cut at its first blank. An empty command gives an empty program.
TEST(RunKeyCommand, ProgramIsTheQuotedPartOrUpToTheFirstBlank) {
    const struct {
        const char* command;
        const char* program;
    } cases[] = {
        {"\"C:\\My Apps\\z.exe\" --minimized", "C:\\My Apps\\z.exe"},
        {"C:\\Apps\\z.exe --minimized", "C:\\Apps\\z.exe"},
        {"C:\\Apps\\z.exe", "C:\\Apps\\z.exe"},
        {"  \"C:\\Apps\\z.exe\"", "C:\\Apps\\z.exe"},
        {"\"C:\\unclosed quote\\z.exe", "C:\\unclosed quote\\z.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RunKeyAutostart::programOf(c.command), c.program) << c.command;
}

#ifdef _WIN32

// A key of its own below HKEY_CURRENT_USER, removed with everything in it at the end.
class RunKeyRegistryTest : public ::testing::Test {
protected:
    // GoogleTest calls this after a failed ASSERT too, so an aborted test still has its key
    // removed. The result is ignored, as a test may end without having created the key.
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, platform::widen(key_).c_str()); }

    // A value as another program writes it: the given type, the terminator or not.
    void writeForeign(const std::string& name, const std::string& text, DWORD type, bool terminated) {
        HKEY h = nullptr;
        // Opens the key if it exists and creates it otherwise, so a test can call this several
        // times or before enable(). A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, platform::widen(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        const std::wstring value = platform::widen(text);
        // The registry takes a size in bytes and stores just that many. With two-byte wide
        // characters, "abc" is 8 bytes with its terminator and 6 without, which is how an
        // unterminated value gets written.
        const DWORD bytes = static_cast<DWORD>((value.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
        EXPECT_EQ(::RegSetValueExW(h, platform::widen(name).c_str(), 0, type,
                                   reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
        ::RegCloseKey(h);
    }

    // The value as the registry holds it; nullopt when there is none.
    std::optional<std::string> read(const std::string& name) {
        wchar_t buffer[1024];
        // In bytes as well, so 2048 for the 1024 characters. A value that does not fit makes the
        // call fail and reads as nullopt, like a missing one.
        DWORD size = sizeof buffer;
        const LSTATUS code = ::RegGetValueW(HKEY_CURRENT_USER, platform::widen(key_).c_str(),
                                            platform::widen(name).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size);
        if (code != ERROR_SUCCESS) return std::nullopt;
        // RegGetValueW ends string data with a terminator even if the stored value lacks one, so
        // the buffer can be read as a C string.
        return platform::narrow(buffer);
    }

    // GoogleTest builds a new fixture for each test, so each draws its own number and entries of
    // one test do not show up in another. The same path goes to RunKeyAutostart and to the
    // helpers, which makes them work on one key.
    const std::string key_ = "Software\\Zemtra Proxy tests\\Run " + std::to_string(std::random_device{}());
};

TEST_F(RunKeyRegistryTest, RegisterReadBackAndRemoveTheDefaultEntry) {
    const RunKeyAutostart autostart("C:\\Program Files\\Zemtra Proxy\\zemtra-proxy-gui.exe", key_);
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.status().error) << "a missing key is no error";

    // An Error converts to true on failure, hence ASSERT_FALSE for a call that has to succeed. The
    // empty name selects the default entry, "zemtra-proxy", as the read below shows.
    ASSERT_FALSE(autostart.enable("", {"--minimized"}));
    EXPECT_EQ(read("zemtra-proxy"), "\"C:\\Program Files\\Zemtra Proxy\\zemtra-proxy-gui.exe\" --minimized");
    EXPECT_TRUE(autostart.status().enabled);

    ASSERT_FALSE(autostart.disable(""));
    EXPECT_EQ(read("zemtra-proxy"), std::nullopt);
    EXPECT_FALSE(autostart.status().enabled);
    EXPECT_FALSE(autostart.disable("")) << "removing it again is no error";
}

TEST_F(RunKeyRegistryTest, ANamedEntryIsWrittenAndRemovedAlone) {
    const RunKeyAutostart autostart("C:\\Zemtra\\zemtra-proxy-gui.exe", key_);
    // Written first so that it is present during both enable() and disable(); the last check shows
    // that neither touched it.
    writeForeign("other-app", "C:\\Other\\other.exe --tray", REG_SZ, true);
    ASSERT_FALSE(autostart.enable("Zemtra at login", {"--minimized"}));
    EXPECT_EQ(read("Zemtra at login"), "C:\\Zemtra\\zemtra-proxy-gui.exe --minimized");
    ASSERT_FALSE(autostart.disable("Zemtra at login"));
    EXPECT_EQ(read("Zemtra at login"), std::nullopt);
    EXPECT_EQ(read("other-app"), "C:\\Other\\other.exe --tray");
}

struct ForeignValue {
    const char* label;
    std::string command;
    DWORD type;
    bool terminated;
    // The value status().enabled is expected to have.
    bool startsUs;
};

// Takes WithParamInterface because TestWithParam would bring in a second ::testing::Test base
// beside the one from RunKeyRegistryTest.
class RunKeyForeignValueTest : public RunKeyRegistryTest, public ::testing::WithParamInterface<ForeignValue> {};

// Values written by hand or by another program count when they start this executable,
// whatever their name, case, slashes or terminator.
TEST_P(RunKeyForeignValueTest, StatusFindsTheExecutableInAnyValue) {
    const RunKeyAutostart autostart("C:\\Apps\\Zemtra\\zemtra-proxy-gui.exe", key_);
    // A value that starts another program, so status() has to look at more than one entry and must
    // not let this one decide.
    writeForeign("other-app", "C:\\Other\\other.exe --tray", REG_SZ, true);
    writeForeign("written by hand", GetParam().command, GetParam().type, GetParam().terminated);
    const auto status = autostart.status();
    EXPECT_FALSE(status.error) << status.error.message();
    EXPECT_EQ(status.enabled, GetParam().startsUs);
}

// The program path is compared as a whole: "zemtra-proxy-gui-old.exe" shares its beginning with
// the executable but does not count. The REG_BINARY case holds the same text as a matching value,
// so only its type rules it out, and it must be passed over without an error.
INSTANTIATE_TEST_SUITE_P(
    Values, RunKeyForeignValueTest,
    ::testing::Values(
        ForeignValue{"quoted_other_case", "\"c:\\apps\\zemtra\\ZEMTRA-PROXY-GUI.EXE\" --minimized", REG_SZ, true, true},
        ForeignValue{"forward_slashes", "C:/Apps/Zemtra/zemtra-proxy-gui.exe", REG_SZ, true, true},
        ForeignValue{"no_terminator", "C:\\Apps\\Zemtra\\zemtra-proxy-gui.exe --minimized", REG_SZ, false, true},
        ForeignValue{"expand_string", "C:\\Apps\\Zemtra\\zemtra-proxy-gui.exe", REG_EXPAND_SZ, true, true},
        ForeignValue{"another_build", "C:\\Apps\\Zemtra\\zemtra-proxy-gui-old.exe --minimized", REG_SZ, true, false},
        ForeignValue{"not_a_string", "C:\\Apps\\Zemtra\\zemtra-proxy-gui.exe", REG_BINARY, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

#endif

}  // namespace
}  // namespace zemtra::gui
