/*
 * Checks the platform layer against the real system: paths, bounded reading, replacing a file in
 * one step, private folders and files, appending, writing to descriptors and shutting down
 * sockets. Tests that need files work in a temporary folder of their own and look at the result
 * through the standard library or system calls, not through the layer itself. Many also list that
 * folder afterwards, so a temporary file left behind by a save fails the test. Windows and POSIX
 * share a test where the behaviour is the same and have separate ones where modes, links or
 * handles differ.
 */
#include "zemtraproxy/base/platform.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "support/named_pipe_server.hpp"
#include "zemtraproxy/base/windows_text.hpp"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace zemtra::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and the helpers to name, list and read files in it. Teardown
// removes the folder with everything inside.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own: tests run in parallel.
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path path = fs::temp_directory_path() / ("zemtra-platform-" + std::to_string(std::random_device{}()));
            std::error_code ec;
            // create_directory returns false for a name that exists, so dir_ stays empty and the
            // loop tries another number. After 100 failures the assertion below stops the test
            // before it touches a file.
            if (fs::create_directory(path, ec)) dir_ = path.string();
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return (fs::path(dir_) / name).string(); }
    // Sorted because a directory iterator promises no order. Lists the top folder alone, without
    // going into subfolders.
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
#ifndef _WIN32
    // Masks off the file type and keeps the permission and special bits. stat follows links, so
    // for a link this is the mode of its target; a path that cannot be read gives 0.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
#endif

    std::string dir_;
};

#ifdef _WIN32
// The error texts are the system's own, in the language it runs in.
std::string says(const std::string& operation, const std::string& path, unsigned long code) {
    // Builds the expected message as operation, path and system text, for example "open", a path,
    // and the text for ERROR_FILE_NOT_FOUND.
    return operation + " " + path + ": " + systemMessage(code);
}

#else
// Sets the umask for one test, so that creation modes are predictable.
class Umask {
public:
    // umask sets the new mask and returns the old one, which the destructor puts back even when an
    // assertion leaves the test early. The mask belongs to the whole process, not to one thread.
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};
#endif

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

class JoinPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(JoinPathTest, PutsOneSeparatorBetween) {
    EXPECT_EQ(joinPath(GetParam().dir, GetParam().name), GetParam().want);
}

#ifdef _WIN32
// Either slash separates; a drive's root and a path relative to a drive keep their drive.
INSTANTIATE_TEST_SUITE_P(Platform, DirectoryOfTest,
                         ::testing::Values(std::pair{"C:\\Program Files\\Zemtra Proxy\\zemtra-proxy.exe",
                                                     "C:\\Program Files\\Zemtra Proxy"},
                                           std::pair{"C:/Users/me/zemtra-proxy.exe", "C:/Users/me"},
                                           std::pair{"zemtra-proxy.exe", "."},
                                           std::pair{"", "."},
                                           std::pair{"C:\\zemtra-proxy.exe", "C:\\"},
                                           std::pair{"C:\\", "C:\\"},
                                           std::pair{"C:zemtra-proxy.exe", "C:."},
                                           std::pair{"a\\\\b", "a"},
                                           std::pair{"a\\b\\", "a\\b"},
                                           std::pair{".\\bin\\app.exe", ".\\bin"}));

// "C:" gets no separator: "C:config.json" is relative to the current folder of that drive, while
// "C:\config.json" would name a file in its root. An empty folder leaves the name alone.
INSTANTIATE_TEST_SUITE_P(Platform, JoinPathTest,
                         ::testing::Values(PathCase{"C:\\app", "config.json", "C:\\app\\config.json"},
                                           PathCase{"C:\\app\\", "config.json", "C:\\app\\config.json"},
                                           PathCase{"C:/app/", "config.json", "C:/app/config.json"},
                                           PathCase{"C:\\", "config.json", "C:\\config.json"},
                                           PathCase{"C:", "config.json", "C:config.json"},
                                           PathCase{".", "config.json", ".\\config.json"},
                                           PathCase{"", "config.json", "config.json"}));
#else
// A run of separators is dropped as one, so "a//b" gives "a", but the root keeps its slash. A name
// without a folder gives ".", which can be joined to again.
INSTANTIATE_TEST_SUITE_P(Platform, DirectoryOfTest,
                         ::testing::Values(std::pair{"/opt/zemtra/zemtra-proxy", "/opt/zemtra"},
                                           std::pair{"zemtra-proxy", "."},
                                           std::pair{"", "."},
                                           std::pair{"/zemtra-proxy", "/"},
                                           std::pair{"/", "/"},
                                           std::pair{"a//b", "a"},
                                           std::pair{"a/b/", "a/b"},
                                           std::pair{"./bin/app", "./bin"}));

// A slash already at the end is not doubled, and an empty folder adds none, since "/config.json"
// would be a file in the root.
INSTANTIATE_TEST_SUITE_P(Platform, JoinPathTest,
                         ::testing::Values(PathCase{"/opt/app", "config.json", "/opt/app/config.json"},
                                           PathCase{"/opt/app/", "config.json", "/opt/app/config.json"},
                                           PathCase{"/", "config.json", "/config.json"},
                                           PathCase{".", "config.json", "./config.json"},
                                           PathCase{"", "config.json", "config.json"}));
#endif

TEST(PlatformProcess, ExecutableAndWorkingDirectory) {
    std::optional<std::string> exe = executablePath();
    ASSERT_TRUE(exe);
#ifdef _WIN32
    EXPECT_EQ(fs::path(*exe).filename(), "platform_test.exe");
    EXPECT_TRUE(fs::path(*exe).is_absolute()) << *exe;
    EXPECT_TRUE(fs::is_regular_file(*exe)) << *exe;
#else
    EXPECT_EQ(fs::path(*exe).filename(), "platform_test");
    // /proc/self/exe is the kernel's own link to the running program; equivalent compares the
    // files themselves, not their spelling.
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
#endif

    std::optional<std::string> cwd = workingDirectory();
    ASSERT_TRUE(cwd);
    EXPECT_EQ(*cwd, fs::current_path().string());
}

TEST_F(TempDir, PathExists) {
    std::ofstream(file("f")) << "x";
    EXPECT_TRUE(pathExists(file("f")));
    // A folder counts as existing too.
    EXPECT_TRUE(pathExists(dir_));
    EXPECT_FALSE(pathExists(file("missing")));
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(TempDir, ReadFileTakesEveryByte) {
    std::string bytes(200000, '\0');
    // 7 and 256 share no factor, so the pattern runs through all 256 byte values, among them NUL,
    // line feeds and carriage returns that a text-mode read could change.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file("f"), std::ios::binary) << bytes;
    std::string out = "stale";
    // The limit equals the file's size, which is still allowed. The old content of out must be
    // replaced, not added to.
    ASSERT_FALSE(readFile(file("f"), out, bytes.size()));
    EXPECT_EQ(out, bytes);
}

TEST_F(TempDir, ReadFileErrors) {
    std::string out;
    Error missing = readFile(file("missing"), out, 1 << 20);
    ASSERT_TRUE(missing);
    fs::create_directory(file("d"));
    Error directory = readFile(file("d"), out, 1 << 20);
    ASSERT_TRUE(directory);
#ifdef _WIN32
    EXPECT_EQ(missing.message(), says("open", file("missing"), ERROR_FILE_NOT_FOUND));
    // The two systems refuse a folder at different steps: Windows when it is opened, Linux when it
    // is read, and the message names the step.
    EXPECT_EQ(directory.message(), says("open", file("d"), ERROR_ACCESS_DENIED));
#else
    EXPECT_EQ(missing.message(), "open " + file("missing") + ": No such file or directory");
    EXPECT_EQ(directory.message(), "read " + file("d") + ": Is a directory");
#endif
}

// A file that never ends, or never opens, must fail at once instead of filling memory or
// blocking: reading is for regular files of a bounded size.
TEST_F(TempDir, ReadFileTakesOnlyBoundedRegularFiles) {
    // One byte more than the limit of 1000 used below.
    std::ofstream(file("big"), std::ios::binary) << std::string(1001, 'b');
    struct Case {
        std::string path;
        std::string message;
    };
#ifdef _WIN32
    // The pipe has to exist while the cases run, so it is kept in the test's own scope.
    const test::NamedPipeServer pipe;
    ASSERT_TRUE(pipe.open());
    const std::vector<Case> cases = {
        {file("big"), says("read", file("big"), ERROR_FILE_TOO_LARGE)},
        {pipe.name(), "read " + pipe.name() + ": not a regular file"},
        {"NUL", "read NUL: not a regular file"},
    };
#else
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    // The links lead to devices that deliver bytes without end, so the kind of the target has to
    // be checked, not that of the link.
    fs::create_symlink("/dev/zero", file("zero"));
    fs::create_symlink("/dev/urandom", file("random"));
    fs::create_symlink(file("fifo"), file("fifo-link"));
    const std::vector<Case> cases = {
        {file("big"), "read " + file("big") + ": File too large"},
        {file("fifo"), "read " + file("fifo") + ": not a regular file"},
        {file("fifo-link"), "read " + file("fifo-link") + ": not a regular file"},
        {file("zero"), "read " + file("zero") + ": not a regular file"},
        {file("random"), "read " + file("random") + ": not a regular file"},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A failed read must leave the caller's string as it was, so it starts with a marker.
        std::string out = "kept";
        const auto started = std::chrono::steady_clock::now();
        const Error error = readFile(c.path, out, 1000);
        // Catches a read that is slow to give up. One that blocks for good would hang here instead
        // of failing.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ASSERT_TRUE(error);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(out, "kept");
    }
    // Up to the limit a file is read.
    std::ofstream(file("exact"), std::ios::binary) << std::string(1000, 'e');
    std::string out;
    // Exactly 1000 bytes pass where 1001 failed, which fixes the limit as inclusive.
    ASSERT_FALSE(readFile(file("exact"), out, 1000));
    EXPECT_EQ(out, std::string(1000, 'e'));
#ifndef _WIN32
    // And through a link.
    fs::create_symlink(file("exact"), file("exact-link"));
    out.clear();
    ASSERT_FALSE(readFile(file("exact-link"), out, 1000));
    EXPECT_EQ(out, std::string(1000, 'e'));
#endif
}

TEST_F(TempDir, WriteFileReplacingCreatesTheFileAlone) {
#ifndef _WIN32
    // With this mask a file created with mode 0666 ends up as 0644, the mode expected below.
    Umask mask(022);
#endif
    ASSERT_FALSE(writeFileReplacing(file("config.json"), "{}"));
    EXPECT_EQ(readText(file("config.json")), "{}");
#ifndef _WIN32
    EXPECT_EQ(modeOf(file("config.json")), 0644u);
#endif
    // The folder holds the saved file and nothing else, so no temporary file was left.
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

#ifdef _WIN32
// The C library opens files without letting others delete them, so a file an editor or a
// viewer has open cannot be renamed over: the save still lands.
TEST_F(TempDir, WriteFileReplacingSavesWhileAReaderHoldsTheFile) {
    std::ofstream(file("config.json")) << std::string(10000, 'o');
    std::ifstream reader(file("config.json"), std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    const Error error = writeFileReplacing(file("config.json"), "new");
    ASSERT_FALSE(error) << error.message();
    reader.close();
    // Three bytes where 10000 stood: nothing of the longer old content may remain after the new
    // text.
    EXPECT_EQ(readText(file("config.json")), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}
#else
TEST_F(TempDir, WriteFileReplacingReplacesAndKeepsMode) {
    std::ofstream(file("config.json")) << std::string(10000, 'o');
    ::chmod(file("config.json").c_str(), 0600);
    // A reader holding the old file keeps seeing it whole.
    int reader = ::open(file("config.json").c_str(), O_RDONLY);

    ASSERT_FALSE(writeFileReplacing(file("config.json"), "new"));
    EXPECT_EQ(readText(file("config.json")), "new");
    // The mode comes from the file being replaced, not from the umask, so a file its owner had
    // closed to others stays closed.
    EXPECT_EQ(modeOf(file("config.json")), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

    char buffer[16];
    // The descriptor opened before the save still refers to the old file, which lives on until it
    // is closed. Had the save written into that file, the reader would get "new" instead of
    // sixteen old bytes.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, 'o'));
    ::close(reader);
}
#endif

// The refusal must come before anything is moved: the folder keeps its content and no temporary
// file appears beside it.
TEST_F(TempDir, WriteFileReplacingRefusesADirectory) {
    fs::create_directory(file("config.json"));
    std::ofstream(file("config.json/inside")) << "keep";
    Error error = writeFileReplacing(file("config.json"), "{}");
    ASSERT_TRUE(error);
#ifdef _WIN32
    EXPECT_EQ(error.message(), says("open", file("config.json"), ERROR_ACCESS_DENIED));
#else
    EXPECT_EQ(error.message(), "open " + file("config.json") + ": Is a directory");
#endif
    EXPECT_EQ(readText(file("config.json/inside")), "keep");
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(TempDir, WriteFileReplacingMissingFolder) {
    const std::string path = file("nowhere/config.json");
    Error error = writeFileReplacing(path, "{}");
    ASSERT_TRUE(error);
#ifdef _WIN32
    EXPECT_EQ(error.message(), says("open", path, ERROR_PATH_NOT_FOUND));
#else
    EXPECT_EQ(error.message(), "open " + path + ": No such file or directory");
#endif
    // The missing folder is reported, not created. Making the folders is left to writePrivateFile.
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(TempDir, WriteFileReplacingWritesThroughALink) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: a symbolic link on Windows takes a privilege or developer mode to make";
#else
    fs::create_directory(file("real"));
    std::ofstream(file("real/config.json")) << "old";
    fs::create_symlink(file("real/config.json"), file("config.json"));

    // The save has to find the link's target and replace that. Putting the new file at the link's
    // own path would turn the link into a plain file and leave the real one old.
    ASSERT_FALSE(writeFileReplacing(file("config.json"), "new"));
    EXPECT_TRUE(fs::is_symlink(file("config.json")));
    EXPECT_EQ(readText(file("real/config.json")), "new");
    // Lists the link and the folder, so no temporary file was left beside the link.
    EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "real"}));
#endif
}

// Eight threads save to one path, 20 times each. Every save must succeed, and whichever comes last
// must leave its file whole.
TEST_F(TempDir, ConcurrentWritersLeaveOneWholeFile) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            // Each thread writes a single letter, 'a' to 'h', so a file mixed from two saves would
            // hold two letters.
            std::string body(50000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) {
                const Error error = writeFileReplacing(file("config.json"), body);
                EXPECT_FALSE(error) << error.message();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    std::string text = readText(file("config.json"));
    ASSERT_EQ(text.size(), 50000u);
    // Which thread wins is open, so the first byte decides which letter the other 49999 must be.
    EXPECT_EQ(text, std::string(50000, text[0]));
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

// ---------------------------------------------------------------------------
// Private folders and files

#ifdef _WIN32
// Windows keeps a user's folders private by their inherited access lists: only the making and
// the writing are the platform layer's.
TEST_F(TempDir, MakePrivateFolderMakesTheMissingChain) {
    ASSERT_FALSE(makePrivateFolder(file("a\\b\\zemtra-proxy")));
    EXPECT_TRUE(fs::is_directory(file("a\\b\\zemtra-proxy")));
    EXPECT_FALSE(makePrivateFolder(file("a\\b\\zemtra-proxy")));  // there already: fine

    std::ofstream(file("plain")) << "x";
    // A plain file where the folder should be is an error, and its path must be in the message.
    const Error error = makePrivateFolder(file("plain"));
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find(file("plain")), std::string::npos) << error.message();
}

TEST_F(TempDir, WritePrivateFileMakesItsFolderAndReplaces) {
    const std::string path = file("config\\zemtra-proxy\\config.json");
    ASSERT_FALSE(writePrivateFile(path, "{}"));
    EXPECT_EQ(readText(path), "{}");
    // The second save goes over an existing file in an existing folder, the first had to make
    // both.
    ASSERT_FALSE(writePrivateFile(path, "{\"port\":1}"));
    EXPECT_EQ(readText(path), "{\"port\":1}");
    EXPECT_EQ(fs::directory_iterator(file("config\\zemtra-proxy"))->path().filename(), "config.json");
}
#else
TEST_F(TempDir, MakePrivateFolderMakesTheMissingChainOwnerOnly) {
    // Under this mask a folder asked for with the usual 0777 would become 0755, so the 0700 below
    // shows that a narrower mode was asked for.
    Umask mask(022);
    ASSERT_FALSE(makePrivateFolder(file("a/b/zemtra-proxy")));
    EXPECT_EQ(modeOf(file("a/b/zemtra-proxy")), 0700u);
    // The folders made on the way are private too, not just the last one.
    EXPECT_EQ(modeOf(file("a")), 0700u);
    EXPECT_FALSE(makePrivateFolder(file("a/b/zemtra-proxy")));  // there already: fine
}

TEST_F(TempDir, MakePrivateFolderRefusesLinksFilesAndOtherUsersFolders) {
    fs::create_directory(file("real"));
    fs::create_directory_symlink(file("real"), file("link"));
    std::ofstream(file("plain")) << "x";
    // The link leads to a folder that would itself be accepted, so it is refused for being a link.
    EXPECT_EQ(makePrivateFolder(file("link")).message(), "refusing the folder " + file("link") + ": it is a symbolic link");
    EXPECT_EQ(makePrivateFolder(file("plain")).message(), "open " + file("plain") + ": Not a directory");
    // Giving a folder to another user takes root's rights, so this part is passed over for an
    // ordinary user.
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
    // Unlike writeFileReplacing, which keeps the mode it finds, this save narrows 0644 to 0600.
    ASSERT_FALSE(writePrivateFile(path, "{\"port\":1}"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readText(path), "{\"port\":1}");
    EXPECT_EQ(fs::directory_iterator(file("config/zemtra-proxy"))->path().filename(), "config.json");
}

TEST_F(TempDir, WritePrivateFileReplacesALinkPlantedAtItsPath) {
    std::ofstream(file("victim")) << "keep";
    fs::create_directory(file("cfg"));
    fs::create_symlink(file("victim"), file("cfg/config.json"));
    // The link itself is replaced by a new file. This is the opposite of writeFileReplacing, which
    // writes through a link, so the two cannot be swapped for one another.
    ASSERT_FALSE(writePrivateFile(file("cfg/config.json"), "{}"));
    EXPECT_FALSE(fs::is_symlink(file("cfg/config.json")));
    EXPECT_EQ(readText(file("cfg/config.json")), "{}");
    EXPECT_EQ(readText(file("victim")), "keep");

    // A dangling link is no way out either.
    fs::remove(file("cfg/config.json"));
    // The target does not exist, so a save that followed the link would create it, and the check
    // below would find it.
    fs::create_symlink(file("made-elsewhere"), file("cfg/config.json"));
    ASSERT_FALSE(writePrivateFile(file("cfg/config.json"), "{}"));
    EXPECT_FALSE(fs::exists(file("made-elsewhere")));
}

TEST_F(TempDir, WritePrivateFileRefusesALinkedFolderAndADirectory) {
    fs::create_directory(file("real"));
    fs::create_directory_symlink(file("real"), file("link"));
    // The folder is checked before the file is written, so nothing may reach the real folder
    // behind the link. The message puts the path to be saved in front of the folder's own refusal.
    const Error linked = writePrivateFile(file("link/config.json"), "{}");
    EXPECT_EQ(linked.message(), "cannot save " + file("link/config.json") + ": refusing the folder " + file("link") +
                                    ": it is a symbolic link");
    EXPECT_FALSE(fs::exists(file("real/config.json")));

    fs::create_directory(file("real/config.json"));
    // Here the folder is fine but a directory stands at the file's path, which gives the same
    // message as writeFileReplacing.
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
    // address was zeroed, so the copied path ends in a NUL. The path must be shorter than
    // sun_path, as the copy checks no bound.
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding creates the socket's entry in the folder. Closing the descriptor does not remove it,
    // so the check below meets a socket that nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_TRUE(isOwnSocket(path));
    if (::geteuid() == 0) {
        // Needs root, as above. The same socket no longer counts once it belongs to another user.
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(isOwnSocket(path));
    }
}
#endif

// ---------------------------------------------------------------------------
// Appending, descriptors and sockets

#ifdef _WIN32
int makePipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY); }
// This and the helpers around it give both systems the same names, so the tests below need no
// branches. Returns the number of bytes read, 0 at the end and -1 on failure.
int readSome(int fd, char* buffer, unsigned size) { return ::_read(fd, buffer, size); }
void closeDescriptor(int fd) { ::_close(fd); }
void rewind(int fd) { ::_lseek(fd, 0, SEEK_SET); }
#else
int makePipe(int fds[2]) { return ::pipe(fds); }
int readSome(int fd, char* buffer, unsigned size) { return static_cast<int>(::read(fd, buffer, size)); }
void closeDescriptor(int fd) { ::close(fd); }
// Moves the file position to the start, where a write without append mode would overwrite the
// first line.
void rewind(int fd) { ::lseek(fd, 0, SEEK_SET); }
#endif

TEST_F(TempDir, OpenAppendCreatesAndAppends) {
#ifndef _WIN32
    Umask mask(022);
#endif
    int fd = openAppend(file("log"));
    ASSERT_GE(fd, 0);
#ifndef _WIN32
    EXPECT_EQ(modeOf(file("log")), 0644u);
#endif
    ASSERT_TRUE(writeAll(fd, "one\n"));
    closeFile(fd);

    fd = openAppend(file("log"));
    ASSERT_GE(fd, 0);
    rewind(fd);  // appending ignores the position
    ASSERT_TRUE(writeAll(fd, "two\n"));
    closeFile(fd);
    // Had the second open truncated the file, "one" would be gone; had it written at the position,
    // "two" would stand in its place.
    EXPECT_EQ(readText(file("log")), "one\ntwo\n");

    // The missing folder is not made, and the failure is the value -1.
    EXPECT_EQ(openAppend(file("nowhere/log")), -1);
}

TEST(PlatformWrite, WriteAllDeliversEverythingThroughAPipe) {
    int fds[2];
    ASSERT_EQ(makePipe(fds), 0);
    // Far more than a pipe holds, so the writer sees partial writes.
    std::string bytes(4 << 20, '\0');
    // Repeats every 251 bytes, which does not divide the reader's 8192-byte buffer, so a block
    // that was lost, doubled or swapped would shift the pattern and show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::string received;
    // The reader must run beside the writer: with nobody emptying the pipe, writeAll would block
    // for good once it is full.
    std::thread reader([&] {
        char buffer[8192];
        int n;
        while ((n = readSome(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(writeAll(fds[1], bytes));
    // The reader's loop ends when the last write end is closed, so this has to come before the
    // join, or both sides would wait forever.
    closeDescriptor(fds[1]);
    reader.join();
    closeDescriptor(fds[0]);
    EXPECT_EQ(received, bytes);
}

TEST(PlatformWrite, WriteAllFailsOnAClosedDescriptor) {
    int fds[2];
    ASSERT_EQ(makePipe(fds), 0);
    // Both ends are closed, so the write meets an invalid descriptor and not a pipe without a
    // reader, which would raise SIGPIPE on POSIX.
    closeDescriptor(fds[0]);
    closeDescriptor(fds[1]);
    EXPECT_FALSE(writeAll(fds[1], "x"));
}

#ifdef _WIN32
// A connected pair of TCP sockets on 127.0.0.1: Windows has no socketpair.
bool socketPair(SOCKET out[2]) {
    // On success the caller owns both sockets and the Winsock start-up, and must close the sockets
    // and then call WSACleanup.
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The port is left at 0, so the system picks a free one and parallel tests do not collide;
    // getsockname then writes the chosen port into address for the connect below.
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    out[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The connection completes against the listener's queue, before accept is called, so one
    // thread can play both sides.
    ok = ok && ::connect(out[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    out[0] = ok ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    ::closesocket(listener);
    return out[0] != INVALID_SOCKET;
}

// A tunnel's loop there looks at its cancel flag between polls; what the shutdown must do is end
// the transfers at once: the peer sees the end, nothing more goes out, the handle stays.
TEST(PlatformSocket, ShutdownEndsTheTransfersAndKeepsTheHandle) {
    SOCKET sockets[2];
    ASSERT_TRUE(socketPair(sockets));
    shutdownSocket(static_cast<long long>(sockets[0]));
    char c;
    // A result of 0 is the orderly end of the stream. An aborted connection would give an error
    // instead.
    EXPECT_EQ(::recv(sockets[1], &c, 1, 0), 0);
    EXPECT_EQ(::send(sockets[0], "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(::WSAGetLastError(), WSAESHUTDOWN);
    int type = 0;
    int length = sizeof type;
    // Asking for the socket's type succeeds only on an open handle, so this shows that the
    // shutdown did not close it. The caller still has to.
    EXPECT_EQ(::getsockopt(sockets[0], SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    ::closesocket(sockets[0]);
    ::closesocket(sockets[1]);
    ::WSACleanup();
}
#else
TEST(PlatformSocket, ShutdownWakesABlockedReaderAndKeepsTheHandle) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // recv returns -1, 0 or a count, so -2 would mean that the reader never stored a result.
    ssize_t got = -2;
    std::thread reader([&] {
        char c;
        got = ::recv(fds[0], &c, 1, 0);
    });
    // Gives the reader time to block inside recv. Should the shutdown come first, recv still
    // returns 0, so a slow machine does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdownSocket(fds[0]);
    // A shutdown that did not wake the reader would leave the test waiting here. The join also
    // makes it right to read got afterwards without a lock.
    reader.join();
    EXPECT_EQ(got, 0);
    // The descriptor is still open after the shutdown, so its number cannot be given to another
    // file while a reader is using it.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}
#endif

}  // namespace
}  // namespace zemtra::platform
