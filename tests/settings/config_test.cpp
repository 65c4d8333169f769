#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/settings/active_settings.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "settings_files.hpp"

namespace zemtra {

// Readable failure output: the record as the file would hold it.
void PrintTo(const Config& config, std::ostream* os) { *os << encodeConfig(config); }

namespace {

namespace fs = std::filesystem;

using namespace test;  // scratch files

Config defaults() {
    Config c;
    c.Host = "0.0.0.0";
    c.Port = 5100;
    c.Upstreams = UpstreamMap{{"default", "http://127.0.0.1:8888"}};
    return c;
}

Config withDefaults(const std::function<void(Config&)>& edit) {
    Config c = defaults();
    edit(c);
    return c;
}

// ---------------------------------------------------------------------------
// Loading

struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    Config want;
    bool logsDecodeError;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, ReadsFileOverDefaults) {
    const LoadCase& c = GetParam();
    TempDir dir;
    LogCapture log(dir.file("process.log"));
    const std::string path = dir.file("config.json");
    if (c.file) writeText(path, *c.file);

    EXPECT_EQ(loadFrom(path), c.want);

    const std::string logged = log.text();
    if (c.logsDecodeError) {
        std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config )" + regexLiteral(path) +
                        ": .+ \u2014 using defaults for anything missing\n");
        EXPECT_TRUE(std::regex_match(logged, line)) << logged;
    } else {
        EXPECT_EQ(logged, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, LoadTest,
    ::testing::Values(
        LoadCase{"MissingFile", std::nullopt, defaults(), false},
        LoadCase{"EmptyObject", "{}", defaults(), false},
        LoadCase{"EmptyHostAndPortZero", R"({"host": "", "port": 0})", defaults(), false},
        LoadCase{"PortOutOfRangeKept", R"({"port": 70000})",
                 withDefaults([](Config& c) { c.Port = 70000; }), false},
        LoadCase{"UpstreamAddedBesideDefault", R"({"upstreams": {"local": "http://10.0.0.2:8000"}})",
                 withDefaults([](Config& c) { (*c.Upstreams)["local"] = "http://10.0.0.2:8000"; }),
                 false},
        LoadCase{"DefaultWithEmptyUrlGetsBuiltIn", R"({"upstreams": {"default": ""}})", defaults(),
                 false},
        LoadCase{"DefaultReplaced", R"({"upstreams": {"default": "http://gpu:9000"}})",
                 withDefaults([](Config& c) { (*c.Upstreams)["default"] = "http://gpu:9000"; }),
                 false},
        LoadCase{"NotJson", "host = 1.2.3.4\n", defaults(), true},
        LoadCase{"NotAnObject", "[1, 2]", defaults(), true},
        LoadCase{"WrongTypedPortKeepsOtherMembers",
                 R"({"host": "127.0.0.1", "port": "6000", "notify": false,
                     "upstreams": {"a": "http://a:1"}, "contextWindow": 8192})",
                 withDefaults([](Config& c) {
                     c.Host = "127.0.0.1";
                     c.Notify = false;
                     (*c.Upstreams)["a"] = "http://a:1";
                     c.ContextWindow = 8192;
                 }),
                 true},
        LoadCase{"FractionForInteger", R"({"compressEvery": 2.5, "fidelity": "compact"})",
                 withDefaults([](Config& c) { c.Fidelity = "compact"; }), true},
        LoadCase{"NullMeansAbsent",
                 R"({"host": null, "port": null, "upstreams": null, "notify": null,
                     "compressThreshold": null, "compressEvery": null, "summaryMaxTokens": null,
                     "fidelity": null, "stripReasoning": null, "contextWindow": null})",
                 defaults(), false},
        LoadCase{"EveryMemberAndUnknownKeys",
                 R"({"host": "::1", "port": -1, "upstreams": {"b": "http://b", "a": "//a:1"},
                     "notify": false, "compressThreshold": 0, "compressEvery": -3,
                     "summaryMaxTokens": 900, "fidelity": " Compact ", "stripReasoning": false,
                     "contextWindow": 32768, "theme": "dark", "extra": {"x": [1]}})",
                 withDefaults([](Config& c) {
                     c.Host = "::1";
                     c.Port = -1;
                     c.Upstreams = UpstreamMap{
                         {"a", "//a:1"}, {"b", "http://b"}, {"default", "http://127.0.0.1:8888"}};
                     c.Notify = false;
                     c.CompressThreshold = 0;
                     c.CompressEvery = -3;
                     c.SummaryMaxTokens = 900;
                     c.Fidelity = " Compact ";
                     c.StripReasoning = false;
                     c.ContextWindow = 32768;
                 }),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigLoad, DirectoryInPlaceOfFileGivesDefaultsSilently) {
    TempDir dir;
    LogCapture log(dir.file("process.log"));
    fs::create_directory(dir.file("config.json"));
    EXPECT_EQ(loadFrom(dir.file("config.json")), defaults());
    EXPECT_EQ(log.text(), "");
}

// ---------------------------------------------------------------------------
// Where the file lives

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A config.json beside the test executable, removed again afterwards.
class FileBesideExecutable {
public:
    explicit FileBesideExecutable(const std::string& text)
        : path_(platform::joinPath(ExeDir(), "config.json")) {
        writeText(path_, text);
    }
    ~FileBesideExecutable() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ConfigPlace, ExeDirHoldsTheRunningBinary) {
#ifdef _WIN32
    EXPECT_TRUE(platform::pathExists(platform::joinPath(ExeDir(), "config_test.exe")));
#else
    EXPECT_TRUE(platform::pathExists(platform::joinPath(ExeDir(), "config_test")));
#endif
    EXPECT_EQ(ConfigPath(ConfigPlace::BesideExecutable), platform::joinPath(ExeDir(), "config.json"));
}

TEST(ConfigPlace, PrefersTheFileBesideTheExecutable) {
    if (platform::pathExists(platform::joinPath(ExeDir(), "config.json"))) {
        GTEST_SKIP() << "a config.json already stands beside the test binary";
    }
    TempDir dir;
    WorkingDirectory cwd(dir.path());
    const std::string cwdFile = platform::joinPath(platform::workingDirectory().value(), "config.json");
    EXPECT_EQ(ConfigPath(ConfigPlace::WorkingDirectory), cwdFile);

    // Neither file: the working directory is where a first save goes.
    EXPECT_EQ(ConfigPath(), cwdFile);
    EXPECT_EQ(Load(), defaults());

    writeText(cwdFile, R"({"port": 6001})");
    EXPECT_EQ(ConfigPath(), cwdFile);
    EXPECT_EQ(Load().Port, 6001);

    {
        FileBesideExecutable beside(R"({"port": 7001})");
        EXPECT_EQ(ConfigPath(), beside.path());
        EXPECT_EQ(Load().Port, 7001);
    }
    // Worked out afresh: the answer follows the file away again.
    EXPECT_EQ(ConfigPath(), cwdFile);
}

// ---------------------------------------------------------------------------
// Saving

const char* const kDefaultsFile =
    "{\n"
    "  \"host\": \"0.0.0.0\",\n"
    "  \"port\": 5100,\n"
    "  \"upstreams\": {\n"
    "    \"default\": \"http://127.0.0.1:8888\"\n"
    "  },\n"
    "  \"notify\": null\n"
    "}";

Config fullRecord() {
    Config c;
    c.Host = "127.0.0.1";
    c.Port = 8080;
    c.Upstreams = UpstreamMap{{"zeta", "http://z:1"},
                              {"Alpha", "http://h/?a=1&b=<c>"},
                              {"local", "http://10.0.0.2:8000"}};
    c.Notify = false;
    c.CompressThreshold = 0;
    c.CompressEvery = -2;
    c.SummaryMaxTokens = 900;
    c.Fidelity = "compact\u2028\xff";
    c.StripReasoning = false;
    c.ContextWindow = 32768;
    return c;
}

const char* const kFullFile =
    "{\n"
    "  \"host\": \"127.0.0.1\",\n"
    "  \"port\": 8080,\n"
    "  \"upstreams\": {\n"
    "    \"Alpha\": \"http://h/?a=1\\u0026b=\\u003cc\\u003e\",\n"
    "    \"default\": \"http://127.0.0.1:8888\",\n"
    "    \"local\": \"http://10.0.0.2:8000\",\n"
    "    \"zeta\": \"http://z:1\"\n"
    "  },\n"
    "  \"notify\": false,\n"
    "  \"compressThreshold\": 0,\n"
    "  \"compressEvery\": -2,\n"
    "  \"summaryMaxTokens\": 900,\n"
    "  \"fidelity\": \"compact\\u2028\\ufffd\",\n"
    "  \"stripReasoning\": false,\n"
    "  \"contextWindow\": 32768\n"
    "}";

struct SaveCase {
    const char* name;
    Config record;
    std::string want;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveTest : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveTest, WritesIndentedFilledRecord) {
    const SaveCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("config.json");
    writeText(path, std::string(4096, 'x'));  // a longer old file must not leave a tail

    ASSERT_FALSE(SaveConfig(path, c.record));
    EXPECT_EQ(readText(path), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Config, SaveTest,
    ::testing::Values(
        SaveCase{"EmptyRecordFilled", Config{}, kDefaultsFile},
        SaveCase{"Defaults", defaults(), kDefaultsFile},
        SaveCase{"NotifyTrueAndOptionalsPresent",
                 withDefaults([](Config& c) {
                     c.Notify = true;
                     c.StripReasoning = true;
                     c.CompressThreshold = -7;
                 }),
                 "{\n"
                 "  \"host\": \"0.0.0.0\",\n"
                 "  \"port\": 5100,\n"
                 "  \"upstreams\": {\n"
                 "    \"default\": \"http://127.0.0.1:8888\"\n"
                 "  },\n"
                 "  \"notify\": true,\n"
                 "  \"compressThreshold\": -7,\n"
                 "  \"stripReasoning\": true\n"
                 "}"},
        SaveCase{"FullRecord", fullRecord(), kFullFile}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigEncode, EmptyUpstreamObjectOnOneLine) {
    Config c = defaults();
    c.Upstreams = UpstreamMap{};
    EXPECT_EQ(encodeConfig(c),
              "{\n"
              "  \"host\": \"0.0.0.0\",\n"
              "  \"port\": 5100,\n"
              "  \"upstreams\": {},\n"
              "  \"notify\": null\n"
              "}");
}

TEST(ConfigSave, ReloadsToTheSameRecord) {
    TempDir dir;
    Config record = fullRecord();
    record.Fidelity = "compact";  // the replaced invalid byte would not read back the same
    ASSERT_FALSE(SaveConfig(dir.file("config.json"), record));
    Config filled = record;
    fillDefaults(filled);
    EXPECT_EQ(loadFrom(dir.file("config.json")), filled);
}

TEST(ConfigSave, DirectoryAsTargetFails) {
    TempDir dir;
    const std::string path = dir.file("config.json");
    fs::create_directory(path);
    Error error = SaveConfig(path, defaults());
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find(path), std::string::npos) << error.message();
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(ConfigSave, ReadOnlyFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: POSIX folder permissions and a child as user nobody";
#else
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // let an unprivileged child reach the folder
    const std::string folder = dir.file("ro");
    fs::create_directory(folder);
    const std::string path = folder + "/config.json";
    ::chmod(folder.c_str(), 0555);

    // No file yet: nothing can be created, and the platform's text comes back.
    std::string result = runUnprivileged([&] { return SaveConfig(path, defaults()).message(); });
    EXPECT_EQ(result, "open " + path + ": Permission denied");
    EXPECT_FALSE(platform::pathExists(path));

    // A writable file in that folder is written in place.
    ::chmod(folder.c_str(), 0755);
    writeText(path, "old contents that are longer than the new ones, by quite a margin........");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ::chmod(folder.c_str(), 0555);
    result = runUnprivileged([&] {
        Error error = SaveConfig(path, defaults());
        return error ? error.message() : std::string("ok");
    });
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(readText(path), kDefaultsFile);
#endif
}

// ---------------------------------------------------------------------------
// Validation

struct ValidateCase {
    const char* url;
    bool good;
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.url; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ChecksForAHost) {
    const ValidateCase& c = GetParam();
    Config record;
    record.Upstreams = UpstreamMap{{"default", "http://127.0.0.1:8888"}, {"local", c.url}};
    Error error = ValidateUpstreams(record);
    if (c.good) {
        EXPECT_FALSE(error) << error.message();
    } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error.message(),
                  "upstream \"local\" has bad URL " + quote(c.url) + " (check config.json)");
    }
}

INSTANTIATE_TEST_SUITE_P(Config, ValidateTest,
                         ::testing::Values(ValidateCase{"http://127.0.0.1:8000/v1", true},
                                           ValidateCase{"//host:1", true},
                                           ValidateCase{"ftp://h", true},
                                           ValidateCase{"https://[::1]:443", true},
                                           ValidateCase{"host:8080", false},
                                           ValidateCase{"localhost:8080", false},
                                           ValidateCase{"127.0.0.1:8080", false},
                                           ValidateCase{"http://", false},
                                           ValidateCase{"http:///v1", false},
                                           ValidateCase{"", false},
                                           ValidateCase{"http://bad host", false},
                                           ValidateCase{"/v1/chat", false},
                                           // A port, when written, is a decimal number up to 65535.
                                           ValidateCase{"http://127.0.0.1:x", false},
                                           ValidateCase{"http://[::1]:x", false},
                                           ValidateCase{"http://127.0.0.1:-1", false},
                                           ValidateCase{"http://127.0.0.1:8o8o/v1", false},
                                           ValidateCase{"http://127.0.0.1:65536", false},
                                           ValidateCase{"http://127.0.0.1:99999999999999999999", false},
                                           ValidateCase{"http://127.0.0.1:+80", false},
                                           ValidateCase{"http://127.0.0.1:65535", true},
                                           ValidateCase{"http://127.0.0.1:0", true},
                                           ValidateCase{"http://127.0.0.1:08080/v1", true},
                                           ValidateCase{"http://127.0.0.1:/v1", true},
                                           // A host with control characters, however written.
                                           ValidateCase{"http://a%0ab:80", false},
                                           ValidateCase{"http://a%00b", false},
                                           ValidateCase{"http://a%7f", false},
                                           ValidateCase{"http://a%20b", true}));

TEST(ConfigValidate, NamesAreQuotedWithEscapes) {
    Config record;
    record.Upstreams = UpstreamMap{{"we\"ird\n", "no-host"}};
    Error error = ValidateUpstreams(record);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(),
              R"(upstream "we\"ird\n" has bad URL "no-host" (check config.json))");
}

TEST(ConfigValidate, BadUrlIsNamedWithoutItsPassword) {
    Config record;
    record.Upstreams = UpstreamMap{{"local", "http://me:pw@127.0.0.1:x"}};
    Error error = ValidateUpstreams(record);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), R"(upstream "local" has bad URL "http://me:***@127.0.0.1:x" (check config.json))");
}

TEST(DisplayUrl, ReplacesOnlyThePassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pw@host:80/v1", "http://user:***@host:80/v1"},
        {"https://u:p%40ss@[::1]:443", "https://u:***@[::1]:443"},
        {"//u:p@h", "//u:***@h"},
        {"http://u:p@x@h/v1?a=b@c", "http://u:***@h/v1?a=b@c"},  // the last @ of the authority ends it
        {"http://user@host/v1", "http://user@host/v1"},               // no password
        {"http://user:@host", "http://user:@host"},                   // an empty one
        {"http://host:80/a:b@c", "http://host:80/a:b@c"},             // @ in the path only
        {"http://h/v1#x:y@z", "http://h/v1#x:y@z"},
        {"http://u:p@bad host", "http://u:***@bad host"},             // unparsable, still hidden
        {"no-host", "no-host"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(displayUrl(url), shown) << url;
}

TEST(ConfigValidate, NoUpstreamsIsFine) {
    EXPECT_FALSE(ValidateUpstreams(Config{}));
    Config empty;
    empty.Upstreams = UpstreamMap{};
    EXPECT_FALSE(ValidateUpstreams(empty));
}

// ---------------------------------------------------------------------------
// Applying

struct Tuning {
    std::int64_t keepLast, pruneAbove, pruneKeep, threshold, every, summary;
    bool strip;
    bool operator==(const Tuning&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tuning& t) {
    return os << "{keepLast " << t.keepLast << ", pruneAbove " << t.pruneAbove << ", pruneKeep "
              << t.pruneKeep << ", threshold " << t.threshold << ", every " << t.every
              << ", summary " << t.summary << ", strip " << t.strip << "}";
}

Tuning currentTuning(const ActiveSettings& active) {
    const TuningValues& t = active.snapshot()->tuning;
    return {t.keepLast, t.pruneAbove, t.pruneKeep, t.compressThreshold, t.compressEvery, t.summaryMaxTokens,
            t.stripReasoning};
}

constexpr Tuning kHigh{6, 6000, 1500, 50000, 5, 2000, true};
constexpr Tuning kCompact{4, 2500, 400, 50000, 5, 1200, true};
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Tuning high(const std::function<void(Tuning&)>& edit) {
    Tuning t = kHigh;
    edit(t);
    return t;
}

struct ApplyCase {
    const char* name;
    Config record;
    Tuning want;
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, SetsTuning) {
    const ApplyCase& c = GetParam();
    // Start from values no case expects, so every field must be written.
    Config other;
    other.Fidelity = "compact";
    other.CompressThreshold = 123;
    other.CompressEvery = 9;
    other.StripReasoning = false;
    ActiveSettings active;
    active.apply(other);

    active.apply(c.record);
    EXPECT_EQ(currentTuning(active), c.want);
}

Config with(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Config, ApplyTest,
    ::testing::Values(
        ApplyCase{"Empty", Config{}, kHigh},
        ApplyCase{"PaddedCompact", with([](Config& c) { c.Fidelity = " Compact "; }), kCompact},
        ApplyCase{"UpperHigh", with([](Config& c) { c.Fidelity = "HIGH"; }), kHigh},
        ApplyCase{"UnknownWord", with([](Config& c) { c.Fidelity = "compactest"; }), kHigh},
        ApplyCase{"CompactWithSummary",
                  with([](Config& c) {
                      c.Fidelity = "compact";
                      c.SummaryMaxTokens = 3000;
                  }),
                  Tuning{4, 2500, 400, 50000, 5, 3000, true}},
        ApplyCase{"CompactNegativeSummary",
                  with([](Config& c) {
                      c.Fidelity = "\tcompact\n";
                      c.SummaryMaxTokens = -1;
                  }),
                  kCompact},
        ApplyCase{"Threshold", with([](Config& c) { c.CompressThreshold = 12345; }),
                  high([](Tuning& t) { t.threshold = 12345; })},
        ApplyCase{"ThresholdZero", with([](Config& c) { c.CompressThreshold = 0; }), kHigh},
        ApplyCase{"ThresholdNegative", with([](Config& c) { c.CompressThreshold = -5; }), kHigh},
        ApplyCase{"Every", with([](Config& c) { c.CompressEvery = 7; }),
                  high([](Tuning& t) { t.every = 7; })},
        ApplyCase{"EveryZero", with([](Config& c) { c.CompressEvery = 0; }), kHigh},
        ApplyCase{"WindowCapsDefault", with([](Config& c) { c.ContextWindow = 32768; }),
                  high([](Tuning& t) { t.threshold = 24576; })},
        ApplyCase{"WindowAboveDefault", with([](Config& c) { c.ContextWindow = 100000; }), kHigh},
        ApplyCase{"WindowOne", with([](Config& c) { c.ContextWindow = 1; }),
                  high([](Tuning& t) { t.threshold = 0; })},
        ApplyCase{"WindowZeroIgnored", with([](Config& c) { c.ContextWindow = 0; }), kHigh},
        ApplyCase{"WindowNegativeIgnored", with([](Config& c) { c.ContextWindow = -8000; }), kHigh},
        ApplyCase{"WindowCapsConfigured",
                  with([](Config& c) {
                      c.CompressThreshold = 10000;
                      c.ContextWindow = 8000;
                  }),
                  high([](Tuning& t) { t.threshold = 6000; })},
        ApplyCase{"WindowRoundsDown",
                  with([](Config& c) {
                      c.CompressThreshold = 10000;
                      c.ContextWindow = 7;
                  }),
                  high([](Tuning& t) { t.threshold = 5; })},
        // 2^62 * 3 does not fit in 64 bits; a wrapped product would give a negative cap.
        ApplyCase{"HugeWindowNoOverflow",
                  with([](Config& c) { c.ContextWindow = std::int64_t{1} << 62; }), kHigh},
        ApplyCase{"LargestWindowExact",
                  with([](Config& c) {
                      c.CompressThreshold = kMax;
                      c.ContextWindow = kMax;
                  }),
                  high([](Tuning& t) { t.threshold = 6917529027641081855; })},
        ApplyCase{"StripOff", with([](Config& c) { c.StripReasoning = false; }),
                  high([](Tuning& t) { t.strip = false; })},
        ApplyCase{"StripOn", with([](Config& c) { c.StripReasoning = true; }), kHigh}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigApply, BeforeAnyApplyHoldsDefaults) {
    const ActiveSettings fresh;
    const std::shared_ptr<const Config> initial = fresh.config();
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(*initial, defaults());
    const Tuning t = currentTuning(fresh);
    const std::vector<std::int64_t> initialTuning = {t.keepLast, t.pruneAbove, t.pruneKeep, t.threshold,
                                                     t.every,    t.summary,    t.strip ? 1 : 0};
    EXPECT_EQ(initialTuning, (std::vector<std::int64_t>{6, 6000, 1500, 50000, 5, 2000, 1}));
}

TEST(ConfigApply, PublishesFilledRecordWithoutTouchingTheOldOne) {
    Config first;
    first.Port = 6000;
    first.Fidelity = " Compact ";
    ActiveSettings active;
    active.apply(first);
    std::shared_ptr<const Config> seen = active.config();
    Config want = first;
    fillDefaults(want);
    EXPECT_EQ(*seen, want);  // fidelity kept as given, not normalised

    Config second;
    second.Upstreams = UpstreamMap{{"local", "http://l:1"}};
    active.apply(second);
    EXPECT_EQ(*seen, want);
    EXPECT_EQ(active.config()->Upstreams->size(), 2u);
    EXPECT_EQ(active.config()->Port, 5100);
}

TEST(ConfigApply, ReadersSeeWholeRecords) {
    Config a;
    a.Port = 1111;
    a.Upstreams = UpstreamMap{{"a", "http://a"}};
    Config b;
    b.Port = 2222;
    b.Upstreams = UpstreamMap{{"b1", "http://b1"}, {"b2", "http://b2"}};
    fillDefaults(a);
    fillDefaults(b);
    ActiveSettings active;
    active.apply(a);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::shared_ptr<const Config> c = active.config();
                if (*c != a && *c != b) mixed.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) active.apply(i % 2 == 0 ? b : a);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zemtra
