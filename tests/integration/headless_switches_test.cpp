// The headless program's switches, run as a child process: --help, --version, a bad switch,
// and --config naming the one file to use whatever the working directory holds.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings_files.hpp"
#include "support/http_client.hpp"

namespace zemtra::test {
namespace {

using namespace std::chrono_literals;

// The program started in `dir` with the arguments; its output goes to files there.
class ProgramRun {
public:
    ProgramRun(const TempDir& dir, std::vector<std::string> arguments) : dir_(dir) {
        // An earlier run's output must not pass for this one's.
        std::filesystem::remove(dir.file("stdout"));
        std::filesystem::remove(dir.file("stderr"));
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
            std::vector<char*> argv{const_cast<char*>(ZEMTRA_HEADLESS_PROGRAM)};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(ZEMTRA_HEADLESS_PROGRAM, argv.data());
            ::_exit(127);
        }
    }
    ~ProgramRun() {
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once it ended by itself or after SIGTERM; -1 when still running.
    int wait(bool terminate = false) {
        if (terminate) ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    std::string out() const { return readText(dir_.file("stdout")); }
    std::string err() const { return readText(dir_.file("stderr")); }

private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

TEST(HeadlessSwitches, HelpVersionAndBadSwitches) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // its first line
        std::string err;
    } cases[] = {
        {{"--help"}, 0, "Usage: zemtra-proxy [--config FILE]", ""},
        {{"--version"}, 0, "zemtra-proxy " ZEMTRA_VERSION, ""},
        {{"--bogus"}, 2, "", "zemtra-proxy: unknown option --bogus (see --help)\n"},
        {{"-x", "--help"}, 2, "", "zemtra-proxy: unknown option -x (see --help)\n"},
        {{"--config"}, 2, "", "zemtra-proxy: --config needs a file name (see --help)\n"},
        {{"--config="}, 2, "", "zemtra-proxy: --config needs a file name (see --help)\n"},
        {{"config.json"}, 2, "", "zemtra-proxy: unexpected argument config.json (see --help)\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ProgramRun run(dir, c.arguments);
        EXPECT_EQ(run.wait(), c.status) << c.arguments[0] << "\n" << run.err();
        EXPECT_EQ(run.out().substr(0, run.out().find('\n')), c.out) << c.arguments[0];
        EXPECT_EQ(run.err(), c.err) << c.arguments[0];
    }
}

TEST(HeadlessSwitches, ConfigNamesTheOneFileUsed) {
    TempDir dir;
    const std::uint16_t port = freePort();
    // A config.json in the working directory that would fail to start: not the one used.
    writeText(dir.file("config.json"), R"({"upstreams":{"default":"http://"}})");
    std::filesystem::create_directory(dir.file("etc"));
    writeText(dir.file("etc/proxy.json"), R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--config", dir.file("etc/proxy.json")}, {"--config=" + dir.file("etc/proxy.json")}}) {
        ProgramRun run(dir, arguments);
        bool serving = false;
        for (int i = 0; i < 200 && !serving; ++i) {
            serving = run.err().find("Zemtra-proxy on http://127.0.0.1:" + std::to_string(port)) != std::string::npos;
            if (!serving) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(serving) << run.err();
        EXPECT_NE(run.err().find(" config " + dir.file("etc/proxy.json") + "\n"), std::string::npos) << run.err();
        EXPECT_EQ(run.wait(true), 0) << run.err();
    }

    // A file that is not there is said, and the defaults serve (here: the default port may be
    // taken, so only the line is checked).
    ProgramRun missing(dir, {"--config", dir.file("nowhere.json")});
    bool said = false;
    for (int i = 0; i < 200 && !said; ++i) {
        said = missing.err().find(" config " + dir.file("nowhere.json") + " (not found: the defaults apply)\n") !=
               std::string::npos;
        if (!said) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(said) << missing.err();
}

}  // namespace
}  // namespace zemtra::test
