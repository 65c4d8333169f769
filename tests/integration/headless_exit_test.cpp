// The headless program ends promptly on SIGTERM, also while a summary request it made hangs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace zemtra::test {
namespace {

// Runs the real program as a child process, so that its answer to a signal can be seen from
// outside through its exit status and its standard error. HeadlessProgram owns the scratch folder
// and the child: the constructor starts it, waitForLog polls the log file until a line shows how
// far it has come, and terminate signals and reaps it. The test must see the summary under way
// before it signals, or it would only time the exit of an idle program.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program run from a scratch folder holding its config.json, its standard error in a file.
class HeadlessProgram {
public:
    // mkdtemp fills in the X's in place, hence the writable array. The config stream is a
    // temporary, closed at the end of its statement, so the file is complete before the fork.
    explicit HeadlessProgram(const std::string& config) {
        char pattern[] = "/tmp/zemtra-headless-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream(dir_ + "/config.json") << config;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Descriptor 2 stays open across exec, so all the program writes to standard error
            // lands in the file. A failed step leaves through _exit, which skips the test
            // process's exit handlers and buffered output copied by the fork.
            if (err < 0 || ::dup2(err, 2) < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
            ::execl(ZEMTRA_HEADLESS_PROGRAM, ZEMTRA_HEADLESS_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HeadlessProgram() {
        // Once terminate has reaped the child, its pid may belong to another process, so it must
        // not be signalled again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string log() const { return readAll(dir_ + "/stderr"); }

    bool waitForLog(const std::string& fragment, Timeout timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The log is read before the clock is checked, so a line already there counts even with a
        // zero timeout.
        while (log().find(fragment) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Sends the signal and waits for the exit; the wait status, or -1 after the timeout.
    int terminate(Timeout timeout) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs. On a timeout exited_ stays
        // false, which leaves the kill and the reaping to the destructor.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        exited_ = true;
        return status;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

TEST(HeadlessProgram, EndsWithinASecondOfSigtermWhileASummaryHangs) {
    // Declared before the program, so it is destroyed after it and the hanging request keeps its
    // peer until the child is gone.
    MockUpstream upstream;
    upstream.setReply(Reply::never());  // the summary request never gets its answer
    const std::uint16_t port = freePort();
    HeadlessProgram program(R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                            R"(,"upstreams":{"default":")" + upstream.url() + R"("},"compressThreshold":10})");
    ASSERT_TRUE(program.waitForLog("Zemtra-proxy on http://127.0.0.1:" + std::to_string(port), 10s)) << program.log();

    std::string body = R"({"model":"m","messages":[)";
    for (int i = 0; i < 10; ++i) {
        body += (i ? "," : "") + std::string(R"({"role":")") + (i % 2 ? "assistant" : "user") +
                R"(","content":"message )" + std::to_string(i) + R"( about the parser"})";
    }
    body += "]}";
    HttpConnection client(port);
    ASSERT_TRUE(client.send({.method = "POST", .target = "/v1/chat/completions", .body = body}));
    ASSERT_TRUE(upstream.waitForRequests(1, 10s));
    ASSERT_TRUE(program.waitForLog("summarizing", 5s)) << program.log();

    const auto before = std::chrono::steady_clock::now();
    // The wait is far longer than the second allowed below, so an exit that is merely slow is
    // reported with its time.
    const int status = program.terminate(10s);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_NE(status, -1) << "still running 10 s after SIGTERM\n" << program.log();
    // Status 0 from a normal exit: a program simply killed by SIGTERM would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace zemtra::test
