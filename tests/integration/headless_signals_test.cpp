// The headless program and its end signals: SIGTERM ends it at every moment, start-up included,
// whatever config.json is.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process_threads.hpp"

namespace zemtra::test {
namespace {

namespace fs = std::filesystem;

class HeadlessProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (fs::exists(fs::path(ZEMTRA_HEADLESS_PROGRAM).parent_path() / "config.json")) {
            GTEST_SKIP() << "a config.json beside the program would be read instead";
        }
        std::string pattern = (fs::temp_directory_path() / "zemtra-headless-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Starts the program in the folder, its output going to a file there.
    void launch() {
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int out = ::open((dir_ + "/output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(ZEMTRA_HEADLESS_PROGRAM, ZEMTRA_HEADLESS_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // True when the program ended within the timeout; its wait status in `status`.
    bool ended(std::chrono::milliseconds timeout, int& status) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::string output() const {
        std::ifstream in(dir_ + "/output.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Starts the program serving on a free port; false if it never listened.
    bool launchServing() {
        const std::uint16_t port = freePort();
        std::ofstream(dir_ + "/config.json") << R"({"host": "127.0.0.1", "port": )" << port << "}";
        launch();
        for (int i = 0; i < 500; ++i) {
            if (HttpConnection(port).connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // What the program was doing when it did not end in time.
    std::string stuck() const { return "still running after SIGTERM\n" + output() + describeThreads(pid_); }

    std::string dir_;
    pid_t pid_ = -1;
};

TEST_F(HeadlessProgram, SigtermEndsAServingProxy) {
    ASSERT_TRUE(launchServing()) << output();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(ended(std::chrono::seconds(5), status)) << stuck();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The end signals go to one thread, which waits for them alone; the server's threads never
// take one, so none can sit on it while busy.
TEST_F(HeadlessProgram, OneThreadTakesTheEndSignals) {
    ASSERT_TRUE(launchServing()) << output();
    const std::vector<ThreadState> threads = threadsOf(pid_);
    ASSERT_GE(threads.size(), 3U);  // main, the watch and the server's
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::size_t taking = 0;
        for (const ThreadState& thread : threads) taking += thread.blocks(signal) ? 0 : 1;
        EXPECT_EQ(taking, 1U) << describeThreads(pid_);
    }
}

// A named pipe as config.json: nothing ever writes to it. Start-up must not block on it, and
// SIGTERM ends the program whenever it comes.
TEST_F(HeadlessProgram, SigtermEndsItWhateverTheSettingsFile) {
    ASSERT_EQ(::mkfifo((dir_ + "/config.json").c_str(), 0644), 0);
    for (const int delayMs : {0, 5, 50, 500}) {
        SCOPED_TRACE(delayMs);
        launch();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        int status = 0;
        EXPECT_TRUE(ended(std::chrono::seconds(5), status)) << stuck();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

}  // namespace
}  // namespace zemtra::test
