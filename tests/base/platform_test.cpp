#include "zemtraproxy/base/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zemtra::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zemtra-platform-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string dir_;
};

// Sets the umask for one test, so that creation modes are predictable.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// ---------------------------------------------------------------------------
// Paths

struct PathCase {
    std::string dir;
    std::string name;
    std::string want;
};

class DirectoryOfTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(DirectoryOfTest, TakesTheDirectoryPart) {
    EXPECT_EQ(directoryOf(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Platform, DirectoryOfTest,
                         ::testing::Values(std::pair{"/opt/zemtra/zemtra-proxy", "/opt/zemtra"},
                                           std::pair{"zemtra-proxy", "."},
                                           std::pair{"", "."},
                                           std::pair{"/zemtra-proxy", "/"},
                                           std::pair{"/", "/"},
                                           std::pair{"a//b", "a"},
                                           std::pair{"a/b/", "a/b"},
                                           std::pair{"./bin/app", "./bin"}));

class JoinPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(JoinPathTest, PutsOneSeparatorBetween) {
    EXPECT_EQ(joinPath(GetParam().dir, GetParam().name), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Platform, JoinPathTest,
                         ::testing::Values(PathCase{"/opt/app", "config.json", "/opt/app/config.json"},
                                           PathCase{"/opt/app/", "config.json", "/opt/app/config.json"},
                                           PathCase{"/", "config.json", "/config.json"},
                                           PathCase{".", "config.json", "./config.json"},
                                           PathCase{"", "config.json", "config.json"}));

TEST(PlatformProcess, ExecutableAndWorkingDirectory) {
    std::optional<std::string> exe = executablePath();
    ASSERT_TRUE(exe);
    EXPECT_EQ(fs::path(*exe).filename(), "platform_test");
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));

    std::optional<std::string> cwd = workingDirectory();
    ASSERT_TRUE(cwd);
    EXPECT_EQ(*cwd, fs::current_path().string());
}

TEST_F(TempDir, PathExists) {
    std::ofstream(file("f")) << "x";
    EXPECT_TRUE(pathExists(file("f")));
    EXPECT_TRUE(pathExists(dir_));
    EXPECT_FALSE(pathExists(file("missing")));
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(TempDir, ReadFileTakesEveryByte) {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file("f"), std::ios::binary) << bytes;
    std::string out = "stale";
    ASSERT_FALSE(readFile(file("f"), out, bytes.size()));
    EXPECT_EQ(out, bytes);
}

TEST_F(TempDir, ReadFileErrors) {
    std::string out;
    Error missing = readFile(file("missing"), out, 1 << 20);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(), "open " + file("missing") + ": No such file or directory");

    fs::create_directory(file("d"));
    Error directory = readFile(file("d"), out, 1 << 20);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory.message(), "read " + file("d") + ": Is a directory");
}

// A file that never ends, or never opens, must fail at once instead of filling memory or
// blocking: reading is for regular files of a bounded size.
TEST_F(TempDir, ReadFileTakesOnlyBoundedRegularFiles) {
    std::ofstream(file("big"), std::ios::binary) << std::string(1001, 'b');
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", file("zero"));
    fs::create_symlink("/dev/urandom", file("random"));
    fs::create_symlink(file("fifo"), file("fifo-link"));
    struct Case {
        const char* name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"big", "read " + file("big") + ": File too large"},
        {"fifo", "read " + file("fifo") + ": not a regular file"},
        {"fifo-link", "read " + file("fifo-link") + ": not a regular file"},
        {"zero", "read " + file("zero") + ": not a regular file"},
        {"random", "read " + file("random") + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";
        const auto started = std::chrono::steady_clock::now();
        const Error error = readFile(file(c.name), out, 1000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ASSERT_TRUE(error);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(out, "kept");
    }
    // Up to the limit, and through a link, a file is read.
    std::ofstream(file("exact"), std::ios::binary) << std::string(1000, 'e');
    fs::create_symlink(file("exact"), file("exact-link"));
    std::string out;
    ASSERT_FALSE(readFile(file("exact-link"), out, 1000));
    EXPECT_EQ(out, std::string(1000, 'e'));
}

TEST_F(TempDir, WriteFileReplacingCreatesWithUsualMode) {
    Umask mask(022);
    ASSERT_FALSE(writeFileReplacing(file("config.json"), "{}"));
    EXPECT_EQ(readText(file("config.json")), "{}");
    EXPECT_EQ(modeOf(file("config.json")), 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(TempDir, WriteFileReplacingReplacesAndKeepsMode) {
    std::ofstream(file("config.json")) << std::string(10000, 'o');
    ::chmod(file("config.json").c_str(), 0600);
    // A reader holding the old file keeps seeing it whole.
    int reader = ::open(file("config.json").c_str(), O_RDONLY);

    ASSERT_FALSE(writeFileReplacing(file("config.json"), "new"));
    EXPECT_EQ(readText(file("config.json")), "new");
    EXPECT_EQ(modeOf(file("config.json")), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

    char buffer[16];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, 'o'));
    ::close(reader);
}

TEST_F(TempDir, WriteFileReplacingRefusesADirectory) {
    fs::create_directory(file("config.json"));
    std::ofstream(file("config.json/inside")) << "keep";
    Error error = writeFileReplacing(file("config.json"), "{}");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "open " + file("config.json") + ": Is a directory");
    EXPECT_EQ(readText(file("config.json/inside")), "keep");
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(TempDir, WriteFileReplacingMissingFolder) {
    Error error = writeFileReplacing(file("nowhere/config.json"), "{}");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "open " + file("nowhere/config.json") + ": No such file or directory");
}

TEST_F(TempDir, WriteFileReplacingWritesThroughALink) {
    fs::create_directory(file("real"));
    std::ofstream(file("real/config.json")) << "old";
    fs::create_symlink(file("real/config.json"), file("config.json"));

    ASSERT_FALSE(writeFileReplacing(file("config.json"), "new"));
    EXPECT_TRUE(fs::is_symlink(file("config.json")));
    EXPECT_EQ(readText(file("real/config.json")), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "real"}));
}

TEST_F(TempDir, ConcurrentWritersLeaveOneWholeFile) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            std::string body(50000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) EXPECT_FALSE(writeFileReplacing(file("config.json"), body));
        });
    }
    for (auto& writer : writers) writer.join();
    std::string text = readText(file("config.json"));
    ASSERT_EQ(text.size(), 50000u);
    EXPECT_EQ(text, std::string(50000, text[0]));
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

// ---------------------------------------------------------------------------
// Private folders and files

TEST_F(TempDir, MakePrivateFolderMakesTheMissingChainOwnerOnly) {
    Umask mask(022);
    ASSERT_FALSE(makePrivateFolder(file("a/b/zemtra-proxy")));
    EXPECT_EQ(modeOf(file("a/b/zemtra-proxy")), 0700u);
    EXPECT_EQ(modeOf(file("a")), 0700u);
    EXPECT_FALSE(makePrivateFolder(file("a/b/zemtra-proxy")));  // there already: fine
}

TEST_F(TempDir, MakePrivateFolderRefusesLinksFilesAndOtherUsersFolders) {
    fs::create_directory(file("real"));
    fs::create_directory_symlink(file("real"), file("link"));
    std::ofstream(file("plain")) << "x";
    EXPECT_EQ(makePrivateFolder(file("link")).message(), "refusing the folder " + file("link") + ": it is a symbolic link");
    EXPECT_EQ(makePrivateFolder(file("plain")).message(), "open " + file("plain") + ": Not a directory");
    if (::geteuid() == 0) {
        fs::create_directory(file("theirs"));
        ASSERT_EQ(::chown(file("theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(makePrivateFolder(file("theirs")).message(),
                  "refusing the folder " + file("theirs") + ": it belongs to another user");
    }
}

TEST_F(TempDir, WritePrivateFileIsOwnerOnlyAndMakesItsFolder) {
    Umask mask(022);
    const std::string path = file("config/zemtra-proxy/config.json");
    ASSERT_FALSE(writePrivateFile(path, "{}"));
    EXPECT_EQ(readText(path), "{}");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(file("config/zemtra-proxy")), 0700u);

    // An existing file readable by others becomes the user's alone.
    ::chmod(path.c_str(), 0644);
    ASSERT_FALSE(writePrivateFile(path, "{\"port\":1}"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readText(path), "{\"port\":1}");
    EXPECT_EQ(fs::directory_iterator(file("config/zemtra-proxy"))->path().filename(), "config.json");
}

TEST_F(TempDir, WritePrivateFileReplacesALinkPlantedAtItsPath) {
    std::ofstream(file("victim")) << "keep";
    fs::create_directory(file("cfg"));
    fs::create_symlink(file("victim"), file("cfg/config.json"));
    ASSERT_FALSE(writePrivateFile(file("cfg/config.json"), "{}"));
    EXPECT_FALSE(fs::is_symlink(file("cfg/config.json")));
    EXPECT_EQ(readText(file("cfg/config.json")), "{}");
    EXPECT_EQ(readText(file("victim")), "keep");

    // A dangling link is no way out either.
    fs::remove(file("cfg/config.json"));
    fs::create_symlink(file("made-elsewhere"), file("cfg/config.json"));
    ASSERT_FALSE(writePrivateFile(file("cfg/config.json"), "{}"));
    EXPECT_FALSE(fs::exists(file("made-elsewhere")));
}

TEST_F(TempDir, WritePrivateFileRefusesALinkedFolderAndADirectory) {
    fs::create_directory(file("real"));
    fs::create_directory_symlink(file("real"), file("link"));
    const Error linked = writePrivateFile(file("link/config.json"), "{}");
    EXPECT_EQ(linked.message(), "cannot save " + file("link/config.json") + ": refusing the folder " + file("link") +
                                    ": it is a symbolic link");
    EXPECT_FALSE(fs::exists(file("real/config.json")));

    fs::create_directory(file("real/config.json"));
    EXPECT_EQ(writePrivateFile(file("real/config.json"), "{}").message(), "open " + file("real/config.json") + ": Is a directory");
    EXPECT_EQ(fs::directory_iterator(file("real"))->path().filename(), "config.json");  // no temporary left
}

TEST_F(TempDir, OwnSocketIsASocketOfThisUser) {
    std::ofstream(file("plain")) << "x";
    EXPECT_FALSE(isOwnSocket(file("plain")));
    EXPECT_FALSE(isOwnSocket(file("missing")));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = file("sock");
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_TRUE(isOwnSocket(path));
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(isOwnSocket(path));
    }
}

// ---------------------------------------------------------------------------
// Appending, descriptors and sockets

TEST_F(TempDir, OpenAppendCreatesAndAppends) {
    Umask mask(022);
    int fd = openAppend(file("log"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(modeOf(file("log")), 0644u);
    ASSERT_TRUE(writeAll(fd, "one\n"));
    closeFile(fd);

    fd = openAppend(file("log"));
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_SET);  // appending ignores the position
    ASSERT_TRUE(writeAll(fd, "two\n"));
    closeFile(fd);
    EXPECT_EQ(readText(file("log")), "one\ntwo\n");

    EXPECT_EQ(openAppend(file("nowhere/log")), -1);
}

TEST(PlatformWrite, WriteAllDeliversEverythingThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Far more than a pipe holds, so the writer sees partial writes.
    std::string bytes(4 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(writeAll(fds[1], bytes));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, bytes);
}

TEST(PlatformWrite, WriteAllFailsOnAClosedDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(writeAll(fds[1], "x"));
}

TEST(PlatformSocket, ShutdownWakesABlockedReaderAndKeepsTheHandle) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ssize_t got = -2;
    std::thread reader([&] {
        char c;
        got = ::recv(fds[0], &c, 1, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdownSocket(fds[0]);
    reader.join();
    EXPECT_EQ(got, 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace zemtra::platform
