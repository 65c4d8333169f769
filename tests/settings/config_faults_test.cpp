// config.json in bad shape: damaged beyond a decoder's error, unreadable, or unwritable while
// its folder is writable. The cases config_test.cpp already covers are not repeated here.

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/config_json.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/named_pipe_server.hpp"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "settings_files.hpp"

namespace zemtra {

void PrintTo(const Config& config, std::ostream* os) { *os << encodeConfig(config); }

namespace {

namespace fs = std::filesystem;

using namespace test;  // scratch files

Config defaults() {
    Config c;
    fillDefaults(c);
    return c;
}

struct DamagedCase {
    const char* name;
    std::string bytes;
    bool logged;      // a decode error is logged
    std::string host;  // what the record holds after loading
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFileTest, LoadsWhatItCanAndLogsOnce) {
    const DamagedCase& c = GetParam();
    TempDir dir(true);  // "nobody" writes in it too
    LogCapture log(dir.file("process.log"));
    const std::string path = dir.file("config.json");
    writeText(path, c.bytes);

    Config want = defaults();
    want.Host = c.host;
    EXPECT_EQ(loadFrom(path), want);

    const std::string logged = log.text();
    if (c.logged) {
        const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config )" + regexLiteral(path) +
                              ": [^\n]+ \u2014 using defaults for anything missing\n");
        EXPECT_TRUE(std::regex_match(logged, line)) << logged;
    } else {
        EXPECT_EQ(logged, "");
    }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    ConfigFaults, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"Empty", "", true, "0.0.0.0"},
        DamagedCase{"OnlyWhiteSpace", " \n\t\r\n", true, "0.0.0.0"},
        // A syntax error is found before any member is taken.
        DamagedCase{"CutOffMidway", R"({"host": "10.0.0.1", "port": 60)", true, "0.0.0.0"},
        DamagedCase{"TrailingGarbage", R"({"host": "10.0.0.1"} trailing)", true, "0.0.0.0"},
        DamagedCase{"BinaryGarbage", "\x00\xff\xfe{\x01\"host\"\x00"s, true, "0.0.0.0"},
        DamagedCase{"NulInsideAString", "{\"host\": \"10.0\x00.0.1\"}"s, true, "0.0.0.0"},
        DamagedCase{"NestedPastTheParsersLimit",
                    R"({"host": "10.0.0.1", "extra": )" + std::string(200000, '['), true, "0.0.0.0"},
        // Deep nesting the parser accepts is an unknown member like any other.
        DamagedCase{"NestedDeepUnderAnUnknownKey",
                    R"({"host": "10.0.0.1", "extra": )" + std::string(5000, '[') + std::string(5000, ']') + "}",
                    false, "10.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFaults, UnreadableFileGivesDefaultsSilently) {
    TempDir dir(true);  // "nobody" writes in it too
    LogCapture log(dir.file("process.log"));
    const std::string path = dir.file("config.json");
    writeText(path, R"({"host": "10.0.0.1", "port": 6000})");
#ifdef _WIN32
    // Another program holds it open and shares it with no one.
    HANDLE holder = ::CreateFileW(platform::widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(encodeConfig(loadFrom(path)), encodeConfig(defaults()));
    ::CloseHandle(holder);
#else
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    EXPECT_EQ(runUnprivileged([&] { return encodeConfig(loadFrom(path)); }), encodeConfig(defaults()));
#endif
    EXPECT_EQ(log.text(), "");
}

// A config.json that never ends or never opens: start-up must neither fill memory nor block.
TEST(ConfigFaults, FileThatIsNoBoundedRegularFileGivesDefaultsSilently) {
    TempDir dir;
    LogCapture log(dir.file("process.log"));
    // Far beyond any real settings file; valid JSON all the same.
    writeText(dir.file("huge.json"), R"({"host": "10.0.0.1", "extra": ")" + std::string(17 << 20, 'x') + "\"}");
#ifdef _WIN32
    const NamedPipeServer pipe;
    ASSERT_TRUE(pipe.open());
    const std::vector<std::string> paths = {pipe.name(), "NUL", dir.file("huge.json")};
#else
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.json"));
    std::filesystem::create_symlink("/dev/urandom", dir.file("random.json"));
    std::vector<std::string> paths;
    for (const char* name : {"fifo.json", "zero.json", "random.json", "huge.json"}) paths.push_back(dir.file(name));
#endif
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(loadFrom(path), defaults());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    EXPECT_EQ(log.text(), "");
    // A settings file of a few megabytes is still read.
    writeText(dir.file("large.json"), R"({"host": "10.0.0.1", "extra": ")" + std::string(4 << 20, 'x') + "\"}");
    EXPECT_EQ(loadFrom(dir.file("large.json")).Host, "10.0.0.1");
}

TEST(ConfigFaults, ReadOnlyFileIsNotReplacedBySave) {
    TempDir dir(true);  // "nobody" writes in it too
    const std::string path = dir.file("config.json");
    const std::string kept = R"({"host": "10.0.0.1", "port": 6000})";
    writeText(path, kept);

    // The folder takes new files; only the file itself refuses writes.
#ifdef _WIN32
    ASSERT_TRUE(::SetFileAttributesW(platform::widen(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const Error error = SaveConfig(path, defaults());
    const std::string result = error ? error.message() : std::string("saved");
    ::SetFileAttributesW(platform::widen(path).c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder goes
#else
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string result = runUnprivileged([&] {
        const Error error = SaveConfig(path, defaults());
        return error ? error.message() : std::string("saved");
    });
#endif
    EXPECT_NE(result, "saved");
    EXPECT_NE(result.find(path), std::string::npos) << result;
    EXPECT_EQ(readText(path), kept);
}

TEST(ConfigFaults, SaveIntoAMissingFolderFailsAndCreatesNothing) {
    TempDir dir(true);  // "nobody" writes in it too
    const std::string folder = dir.file("missing");
    const std::string path = folder + "/config.json";
    const Error error = SaveConfig(path, defaults());
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find(path), std::string::npos) << error.message();
    EXPECT_FALSE(platform::pathExists(folder));
}

}  // namespace
}  // namespace zemtra
