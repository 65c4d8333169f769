/*
 * Checks the process log against a real file: the stamp and text of a line, the escaping that
 * keeps one event on one line, writes from many threads, batches, the fatal exit, and the quoting
 * and map formatting used for values. The file fixture opens a fresh log, gives its descriptor to
 * the process log and reads the text back after each call. The log is one object for the whole
 * process, so a test that redirects it must send it back to standard error before its file is
 * removed. The quoting and map tests touch no file.
 */
#include "zemtraproxy/base/log.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they stand on disk, so a stray carriage return would show. A file
// that cannot be opened reads as empty text.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where a death test's child finds its parent's folder: on Windows the child is the test
// program started anew, which runs the fixture's set-up again.
constexpr const char* kInheritedFolder = "ZEMTRA_LOG_TEST_FOLDER";

// A log file in a fresh folder; the process log writes to it while the fixture lives.
class LogToFile : public ::testing::Test {
protected:
    // Runs in the parent and, where a death test starts its child anew, in that child too. The
    // parent makes a folder, while the child takes the inherited one and appends to the same
    // process.log.
    void SetUp() override {
        fs::path dir;
        if (const char* inherited = std::getenv(kInheritedFolder)) {
            dir = inherited;
        } else {
            dir = fs::temp_directory_path() /
                  ("zemtra-log-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
            // create_directory returns false when the folder already exists, so a clash of names
            // stops the test instead of mixing two logs.
            ASSERT_TRUE(fs::create_directory(dir)) << dir;  // a folder of its own: tests run in parallel
        }
        dir_ = dir.string();
        path_ = (dir / "process.log").string();
        fd_ = platform::openAppend(path_);
        ASSERT_GE(fd_, 0);
        // The log takes the descriptor over from here and closes it when the output is replaced,
        // so the fixture must not close fd_ itself.
        processLog().setOutput(fd_);
    }
    void TearDown() override {
        // Closes the file before the folder goes, since an open file can block its removal on
        // Windows. It also keeps later tests from writing to a descriptor that is no longer
        // theirs.
        processLog().setOutput(-1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string logged() const { return readText(path_); }

    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

// The blank at the end belongs to the stamp, so what follows a match is the message alone.
const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// The prefix a line written between the two clock readings may carry.
std::vector<std::string> stampsAround(std::time_t before, std::time_t after) {
    std::vector<std::string> stamps;
    // One stamp for each second, both ends included: if the clock goes from 10:00:07 to 10:00:08
    // during the call, either is accepted.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm{};
#ifdef _WIN32
        ::localtime_s(&tm, &t);
#else
        ::localtime_r(&t, &tm);
#endif
        // A stamp with a four-digit year is 20 characters and a terminating NUL, well within 32.
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &tm);
        stamps.emplace_back(buffer);
    }
    return stamps;
}

TEST(LogStamp, IsLocalDateAndTime) {
    std::time_t before = std::time(nullptr);
    std::string stamp = logTimestamp();
    std::time_t after = std::time(nullptr);
    // The pattern checks the shape alone; the search below checks that the time is the current
    // local one.
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    auto allowed = stampsAround(before, after);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamp), allowed.end()) << stamp;
}

TEST_F(LogToFile, LineIsStampMessageAndOneLineFeed) {
    std::time_t before = std::time(nullptr);
    logLine("proxy listening on 0.0.0.0:5100");
    std::time_t after = std::time(nullptr);
    std::string text = logged();
    bool matched = false;
    for (const std::string& stamp : stampsAround(before, after)) {
        // The whole file is compared, so a second line or any extra byte fails as well.
        matched = matched || text == stamp + "proxy listening on 0.0.0.0:5100\n";
    }
    EXPECT_TRUE(matched) << text;
}

// One call on the log and the text it must leave. The name becomes part of the test's name, so it
// may hold letters and digits but no blanks.
struct LineCase {
    const char* name;
    std::function<void()> write;
    std::string want;  // what follows the stamp
};

// Without this, googletest would print the raw bytes of the struct, as it cannot print a
// std::function.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLineTest : public LogToFile, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineTest, WritesOneLine) {
    GetParam().write();
    std::string text = logged();
    std::smatch m;
    // match_continuous ties the match to the first byte of the file, so m.length() is the length
    // of the stamp and the rest can be compared exactly.
    ASSERT_TRUE(std::regex_search(text, m, kStamp, std::regex_constants::match_continuous)) << text;
    EXPECT_EQ(text.substr(m.length()), GetParam().want);
}

// A single line feed at the end of line() counts as the end of the line, and earlier ones are
// escaped: "a\n\n" is written as a, a backslash, n and one real line feed. The control case passes
// its length, 13, because a plain literal would stop at the NUL inside it. Backslashes, quotes and
// the lone byte 0xff stay as they are here, unlike in quote().
INSTANTIATE_TEST_SUITE_P(
    Log, LogLineTest,
    ::testing::Values(
        LineCase{"EndsWithLineFeed", [] { processLog().line("done\n"); }, "done\n"},
        LineCase{"Empty", [] { processLog().line(""); }, "\n"},
        // One event is one line: a text from outside cannot forge a second one.
        LineCase{"InnerLineFeedEscaped", [] { processLog().line("a\nb"); }, "a\\nb\n"},
        LineCase{"ForgedLineInAPath",
                 [] { processLog().line("GET /v1/x\n2026/01/01 00:00:00 upstream x: fake -> http://h/x"); },
                 "GET /v1/x\\n2026/01/01 00:00:00 upstream x: fake -> http://h/x\n"},
        LineCase{"ControlsEscaped", [] { processLog().line(std::string("a\rb\tc\0d\x1b[2Je\x7f", 13)); },
                 "a\\rb\\tc\\x00d\\x1b[2Je\\x7f\n"},
        LineCase{"UnicodeLineBreaksEscaped", [] { processLog().line("a\u2028b\u2029c\u0085d"); },
                 "a\\u2028b\\u2029c\\u0085d\n"},
        LineCase{"OtherTextKept", [] { processLog().line("caf\u00e9 \\n \"q\" \xff"); }, "caf\u00e9 \\n \"q\" \xff\n"},
        LineCase{"OnlyTheLastLineFeedEnds", [] { processLog().line("a\n\n"); }, "a\\n\n"},
        LineCase{"List",
                 [] { processLog().list({"proxy failed to start:", "listen tcp :5100: in use"}); },
                 "proxy failed to start: listen tcp :5100: in use\n"},
        LineCase{"ListEmptyOperand", [] { processLog().list({"a", "", "b"}); }, "a  b\n"},
        // A list line always adds its own line feed.
        LineCase{"ListEndingWithLineFeed", [] { processLog().list({"x\n"}); }, "x\\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogToFile, ReplacingTheOutputClosesTheOldFile) {
    logLine("first");
    processLog().setOutput(-1);
    errno = 0;
#ifdef _WIN32
    EXPECT_EQ(::_get_osfhandle(fd_), -1);
#else
    // F_GETFD asks about the descriptor without using it and fails with EBADF once it is closed.
    // No other file may be opened before this check, since the system could hand out the same
    // number again.
    EXPECT_EQ(::fcntl(fd_, F_GETFD), -1);
#endif
    EXPECT_EQ(errno, EBADF);
    logLine("goes to standard error");
    const std::string text = logged();
    // One line feed means that the first message is in the file and the second went elsewhere.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(LogToFile, FatalWritesTheLineAndExitsWithOne) {
    // Must be set before the child starts, so that the child's set-up finds this folder and its
    // last line lands in the file read below.
    test::ScopedEnv child(kInheritedFolder, dir_.c_str());
    // The empty pattern accepts anything on standard error, because the message is expected in the
    // file. The exit happens in the child, and this process goes on with the checks.
    EXPECT_EXIT(processLog().fatal("shell failed"), ::testing::ExitedWithCode(1), "");
    std::string text = logged();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kStamp, std::regex_constants::match_continuous)) << text;
    EXPECT_EQ(text.substr(m.length()), "shell failed\n");
}

TEST_F(LogToFile, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    // Long lines make a write that is split or interleaved with another more likely to show.
    const std::string padding(300, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Matches a whole line with its exact 300 dots, so a fragment or two joined lines fail. One
    // digit is enough for the threads, 0 to 7.
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) \.{300})");
    std::istringstream in(logged());
    std::vector<int> next(kThreads, 0);
    std::string text;
    int count = 0;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "torn line " << count << ": " << text;
        // next[t] is the line number still expected from thread t. Lines of different threads may
        // mix freely, but a line that was lost, doubled or overtaken breaks its own thread's
        // count.
        int t = std::stoi(m[1]);
        // Each thread's lines arrive whole and in the order it wrote them.
        ASSERT_EQ(std::stoi(m[2]), next[t]) << text;
        ++next[t];
        ++count;
    }
    // All 8 * 2000 = 16000 lines must be there; the loop alone would not notice lines missing at a
    // thread's end.
    EXPECT_EQ(count, kThreads * kLines);
}

// A loop's lines wait in its batch until the flush, then go out in order; whenFirst is
// called once per batch, and lines of other threads do not wait.
TEST_F(LogToFile, BatchedLinesWaitForTheFlushAndKeepTheirOrder) {
    int scheduled = 0;
    {
        LineBatch batch([&] { ++scheduled; });
        logLine("first");
        logLine("second");
        // Two lines waited but the callback ran once, on the first, which is enough to schedule
        // one flush for both.
        EXPECT_EQ(scheduled, 1);
        EXPECT_EQ(logged(), "") << "a batched line went out before the flush";

        // The batch belongs to the thread that made it, so this line reaches the file at once and
        // ahead of the two that wait.
        std::thread other([] { logLine("other thread"); });
        other.join();
        EXPECT_NE(logged().find("other thread\n"), std::string::npos);

        batch.flush();
        logLine("third");
        // The flush emptied the batch, so "third" is again a first line and calls the callback a
        // second time.
        EXPECT_EQ(scheduled, 2);
    }  // the batch flushes as it goes

    std::vector<std::string> messages;
    std::istringstream in(logged());
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, kStamp, std::regex_constants::match_continuous)) << text;
        messages.push_back(text.substr(m.length()));
    }
    // The order is that of reaching the file: the other thread's line, the two from the explicit
    // flush, then the one written as the batch was destroyed.
    EXPECT_EQ(messages, (std::vector<std::string>{"other thread", "first", "second", "third"}));

    // With the batch gone, this thread's lines go straight to the file again.
    logLine("after the batch");
    EXPECT_NE(logged().find("after the batch\n"), std::string::npos);
}

// The process ends inside fatal, before the batch's destructor could run, so fatal itself has to
// write the waiting lines ahead of its own.
TEST_F(LogToFile, FatalWritesBatchedLinesFirst) {
    test::ScopedEnv child(kInheritedFolder, dir_.c_str());
    EXPECT_EXIT(
        {
            LineBatch batch(nullptr);
            logLine("waiting");
            processLog().fatal("shell failed");
        },
        ::testing::ExitedWithCode(1), "");
    const std::string text = logged();
    const auto waiting = text.find("waiting\n");
    ASSERT_NE(waiting, std::string::npos) << text;
    EXPECT_LT(waiting, text.find("shell failed\n")) << text;
}

TEST(LogFile, InitLoggingAppendsBesideTheExecutable) {
    const std::string path = platform::joinPath(ExeDir(), "zemtra-proxy-gui.log");
    // The test deletes this file at its end, so it must not run over a log that somebody else left
    // there.
    if (platform::pathExists(path)) GTEST_SKIP() << "a log file already stands beside the binary";
    {
        std::ofstream(path, std::ios::binary) << "earlier run\n";
    }
    initLogging(path);
    logLine("second run");
    // Closes the log's file before it is read and removed.
    processLog().setOutput(-1);
    std::string text = readText(path);
    std::remove(path.c_str());

    ASSERT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
    // "earlier run\n" is 12 characters, so the rest begins at the stamp of the new line.
    std::string rest = text.substr(12);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, kStamp, std::regex_constants::match_continuous)) << text;
    EXPECT_EQ(rest.substr(m.length()), "second run\n");
}

// ---------------------------------------------------------------------------
// %q and %v of a map

struct QuoteCase {
    std::string in;
    std::string want;
};

// Shows the input with its unprintable bytes escaped, so a failing case can be read.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Escapes) { EXPECT_EQ(quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Log, QuoteTest,
    ::testing::Values(
        QuoteCase{"", R"("")"},
        QuoteCase{"plain text 123", R"("plain text 123")"},
        QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        QuoteCase{"'single' ~", R"("'single' ~")"},
        QuoteCase{"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
                  "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
        // Invalid UTF-8, byte by byte.
        QuoteCase{"\xff", R"("\xff")"},
        QuoteCase{"a\xc3", R"("a\xc3")"},
        QuoteCase{"\xe2\x80z", R"("\xe2\x80z")"},
        QuoteCase{"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        QuoteCase{"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
        // Valid but invisible characters.
        QuoteCase{"\xc2\x85", R"("\u0085")"},
        QuoteCase{"\xc2\x9f\xc2\xa1", "\"\\u009f\xc2\xa1\""},
        QuoteCase{"soft\xc2\xad" "hyphen", R"("soft\u00adhyphen")"},
        QuoteCase{"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},
        QuoteCase{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        QuoteCase{"\xe2\x81\xa0\xe2\x81\xa4", R"("\u2060\u2064")"},
        QuoteCase{"\xef\xbb\xbfx", R"("\ufeffx")"}));

struct MapCase {
    std::map<std::string, std::string> in;
    std::string want;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.want; }

class FormatMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(FormatMapTest, Formats) { EXPECT_EQ(formatMap(GetParam().in), GetParam().want); }

// Keys come out in byte order, whatever order they were put in: B is 0x42, _ is 0x5f and a is
// 0x61. An empty key sorts first and leaves just its colon and value.
INSTANTIATE_TEST_SUITE_P(
    Log, FormatMapTest,
    ::testing::Values(MapCase{{}, "map[]"},
                      MapCase{{{"default", "http://127.0.0.1:8888"}},
                              "map[default:http://127.0.0.1:8888]"},
                      MapCase{{{"b", "2"}, {"a", "1"}}, "map[a:1 b:2]"},
                      MapCase{{{"a", "z"}, {"_", "y"}, {"B", "x"}}, "map[B:x _:y a:z]"},
                      MapCase{{{"k", ""}, {"", "v"}}, "map[:v k:]"}));

}  // namespace
}  // namespace zemtra
