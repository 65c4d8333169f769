/*
 * Counts the threads and descriptors of the running process and can poll until they fall back to a
 * baseline. currentResources() picks the counting method per platform, a system snapshot and
 * handle count on Windows and /proc listings elsewhere, and settleTo() repeats it.
 */
#include "support/process_resources.hpp"

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <cstring>
#include <string>
#include <thread>

namespace zemtra::test {

namespace {

#ifdef _WIN32
std::size_t ownThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, so the owner decides which ones
        // count.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

// Every kernel handle: sockets, files, threads, events.
std::size_t ownHandles() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
}
#else
// Entries of a /proc directory, without "." and "..", and without the descriptor that
// the listing itself holds open.
std::size_t countEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return 0;
    const std::string own = std::to_string(::dirfd(dir));
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // With descriptors 0, 1 and 2 open and the listing on 7, entry "7" is skipped and the
        // result is 3.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || own == name) continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}
#endif

}  // namespace

std::ostream& operator<<(std::ostream& os, const ProcessResources& resources) {
    return os << resources.threads << " threads, " << resources.descriptors << " descriptors";
}

ProcessResources currentResources() {
#ifdef _WIN32
    const std::size_t threads = ownThreads();  // its snapshot closed before the handles are counted
    return ProcessResources{threads, ownHandles()};
#else
    return ProcessResources{countEntries("/proc/self/task"), countEntries("/proc/self/fd")};
#endif
}

ProcessResources settleTo(const ProcessResources& baseline, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const ProcessResources now = currentResources();
        // The count comes before the deadline check, so even a zero timeout returns one real
        // reading.
        if (now.within(baseline) || std::chrono::steady_clock::now() >= deadline) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zemtra::test
