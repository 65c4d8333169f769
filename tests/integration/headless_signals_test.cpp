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

    std::string dir_;
    pid_t pid_ = -1;
};

TEST_F(HeadlessProgram, SigtermEndsAServingProxy) {
    const std::uint16_t port = freePort();
    std::ofstream(dir_ + "/config.json") << R"({"host": "127.0.0.1", "port": )" << port << "}";
    launch();
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        listening = HttpConnection(port).connected();
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening) << output();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(ended(std::chrono::seconds(5), status)) << "still running after SIGTERM\n" << output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
        EXPECT_TRUE(ended(std::chrono::seconds(5), status)) << "still running after SIGTERM\n" << output();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

}  // namespace
}  // namespace zemtra::test
