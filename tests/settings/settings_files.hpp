#pragma once

// Scratch files for the settings tests: a folder removed with everything in it, whole-file
// reads and writes, and the process log pointed at a file.

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra::test {

class TempDir {
public:
    // openToAll: any user may write in it (for tests that drop root's privileges).
    explicit TempDir([[maybe_unused]] bool openToAll = false) {
        // A folder of its own: tests run in parallel.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto path = std::filesystem::temp_directory_path() /
                              ("zemtra-settings-" + std::to_string(std::random_device{}()));
            std::error_code ec;
            if (std::filesystem::create_directory(path, ec)) path_ = path.string();
        }
#ifndef _WIN32
        if (openToAll) ::chmod(path_.c_str(), 0777);
#endif
    }
    ~TempDir() {
        std::error_code ec;
#ifndef _WIN32
        // Tests may leave folders without rights; give them back so everything goes.
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
            if (entry.is_directory(ec)) ::chmod(entry.path().c_str(), 0755);
        }
#endif
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A path as a regular expression that matches it alone: Windows paths hold backslashes.
inline std::string regexLiteral(const std::string& text) {
    static const std::regex special(R"([\\^$.|?*+()\[\]{}])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Points the process log at a file for the life of the object.
class LogCapture {
public:
    explicit LogCapture(std::string path) : path_(std::move(path)) {
        processLog().setOutput(platform::openAppend(path_));
    }
    ~LogCapture() { processLog().setOutput(-1); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readText(path_); }

private:
    std::string path_;
};

#ifndef _WIN32
// Runs the action as user "nobody" when the test runs as root, for whom permission bits are
// not enforced; the child reports the action's result through a pipe.
inline std::string runUnprivileged(const std::function<std::string()>& action) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0) return action();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string result = (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ? action() : "setuid failed";
        platform::writeAll(fds[1], result);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}
#endif

}  // namespace zemtra::test
