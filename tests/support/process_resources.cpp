#include "support/process_resources.hpp"

#include <dirent.h>

#include <cstring>
#include <string>
#include <thread>

namespace zemtra::test {

namespace {

// Entries of a /proc directory, without "." and "..", and without the descriptor that
// the listing itself holds open.
std::size_t countEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return 0;
    const std::string own = std::to_string(::dirfd(dir));
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || own == name) continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ProcessResources& resources) {
    return os << resources.threads << " threads, " << resources.descriptors << " descriptors";
}

ProcessResources currentResources() {
    return ProcessResources{countEntries("/proc/self/task"), countEntries("/proc/self/fd")};
}

ProcessResources settleTo(const ProcessResources& baseline, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const ProcessResources now = currentResources();
        if (now.within(baseline) || std::chrono::steady_clock::now() >= deadline) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zemtra::test
