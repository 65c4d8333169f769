/*
 * Reads the threads of a process from /proc, either as data or as text for a failure message. Both
 * threadsOf() and describeThreads() list the task directory first and then read each thread's
 * files, so a thread may end in between; a file that cannot be opened reads as an empty string.
 */
#include "support/process_threads.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace zemtra::test {

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The value of a "Name:\tvalue" line of a /proc status file.
std::string statusField(const std::string& status, const std::string& name) {
    const std::string key = "\n" + name + ":\t";
    // The newline put in front lets the first line match too, and ties the name to the start of a
    // line. It also shifts positions by one, hence the -1 below: in "Name:\tcat\n" the key has 7
    // characters and is found at 0, so the value starts at 6.
    const auto at = ("\n" + status).find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size() - 1;
    return status.substr(from, status.find('\n', from) - from);
}

std::vector<pid_t> taskIds(pid_t pid) {
    std::vector<pid_t> tids;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(dir);
    return tids;
}

std::string taskPath(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
}

}  // namespace

std::vector<ThreadState> threadsOf(pid_t pid) {
    std::vector<ThreadState> threads;
    for (const pid_t tid : taskIds(pid)) {
        const std::string status = readAll(taskPath(pid, tid) + "status");
        if (status.empty()) continue;  // ended since the listing
        const std::string blocked = statusField(status, "SigBlk");
        // The mask is hexadecimal: "0000000000004002" has bits 1 and 14 set, which means signals 2
        // and 15 are blocked.
        threads.push_back({tid, blocked.empty() ? 0 : std::stoull(blocked, nullptr, 16)});
    }
    return threads;
}

std::string describeThreads(pid_t pid) {
    std::ostringstream out;
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    // ShdPnd holds signals pending for the process as a whole; SigPnd below holds those aimed at
    // one thread.
    out << "process " << pid << " pending signals " << statusField(status, "ShdPnd") << "\n";
    for (const pid_t tid : taskIds(pid)) {
        const std::string path = taskPath(pid, tid);
        const std::string taskStatus = readAll(path + "status");
        out << "  thread " << tid << " " << statusField(taskStatus, "Name") << " "
            << statusField(taskStatus, "State") << " waits in " << readAll(path + "wchan") << ", blocks "
            << statusField(taskStatus, "SigBlk") << ", pending " << statusField(taskStatus, "SigPnd") << "\n";
    }
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        // Standard error is merged in, so when gdb cannot attach, its reason ends up in the text.
        const std::string command =
            "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt' 2>&1";
        if (FILE* gdb = ::popen(command.c_str(), "r")) {
            std::array<char, 4096> chunk{};
            while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), gdb)) out.write(chunk.data(), n);
            ::pclose(gdb);
        }
    }
    return out.str();
}

}  // namespace zemtra::test
