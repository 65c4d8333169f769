/*
 * Provides the platform services on Windows through the Win32 API and the C runtime. Callers pass
 * and receive UTF-8; widen() turns it into UTF-16 before a system call, narrow() turns results
 * back, and failed calls become errors worded by systemMessage(). A save goes to a temporary file
 * beside the target, which is flushed, closed and then renamed over it; writeInPlace() is the
 * fallback when the folder takes no new file or the target stays held. Appending uses a C runtime
 * descriptor from openAppend(), whose handle writeAll() writes to directly and which closeFile()
 * ends.
 */
#ifdef _WIN32

#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/base/windows_text.hpp"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace zemtra::platform {

namespace {

// The code comes in as a value because any later system call may overwrite the thread's last
// error.
Error systemError(const char* operation, const std::string& path, DWORD code) {
    return Error(std::string(operation) + " " + path + ": " + systemMessage(code));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The drive prefix "C:" of a path, if any.
std::size_t volumeLength(const std::string& path) {
    // "C:\logs" gives 2, while "logs" and "\\server\share" give 0.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return 2;
    }
    return 0;
}

// The scan stops at the drive prefix, so "C:app.txt" gives "app.txt", as "C:\logs\app.txt" does. A
// path ending in a separator gives an empty name.
std::string baseName(const std::string& path) {
    std::size_t start = volumeLength(path);
    for (std::size_t i = path.size(); i > start; --i) {
        if (isSeparator(path[i - 1])) return path.substr(i);
    }
    return path.substr(start);
}

// Sole owner of a handle, closed at the end of its scope unless close() ran first.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    HANDLE get() const noexcept { return h_; }
    // Both values mean no handle: CreateFileW reports failure with INVALID_HANDLE_VALUE, other
    // Win32 calls with null.
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    bool close() noexcept {
        // Forgotten before the call, so the destructor does not close it a second time even when
        // closing fails.
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

bool writeHandle(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so at most 1 GiB goes per call: 2.5 GiB is written as
        // 1, 1 and 0.5.
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // A call may take fewer bytes than offered, and the loop goes on with the rest. Zero
        // written counts as failure, or the loop would spin.
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

Error writeInPlace(const std::string& path, std::string_view bytes) {
    // CREATE_ALWAYS empties an existing file as it opens. Others may read it meanwhile, but not
    // open it for writing.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return systemError("open", path, ::GetLastError());
    if (!writeHandle(file.get(), bytes)) return systemError("write", path, ::GetLastError());
    if (!file.close()) return systemError("close", path, ::GetLastError());
    return {};
}

}  // namespace

std::wstring widen(std::string_view text) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only counts the UTF-16 units, the second fills them in. With the length
    // given, no terminator is counted. A failed count yields an empty string.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    }
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    }
    return out;
}

std::string systemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own block through the buffer
    // argument, hence the cast, and LocalFree must release it. IGNORE_INSERTS leaves marks such as
    // %1 alone, as no arguments are passed for them.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a line break, which would split the error text.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

std::optional<std::string> executablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A path that was cut short returns the full buffer size, so only a smaller count is a
        // whole path.
        if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
        // Doubling from 260 ends at 33280 characters, above the system's limit for long paths.
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> workingDirectory() {
    // Given no buffer, the runtime allocates one of the right size, which must go back through
    // free().
    wchar_t* dir = ::_wgetcwd(nullptr, 0);
    if (dir == nullptr) return std::nullopt;
    std::string out = narrow(dir);
    std::free(dir);
    return out;
}

// "C:\logs\app.txt" gives "C:\logs", "C:\app.txt" gives "C:\", "C:app.txt" gives "C:." and
// "app.txt" gives ".".
std::string directoryOf(const std::string& path) {
    std::size_t volume = volumeLength(path);
    std::size_t slash = std::string::npos;
    for (std::size_t i = path.size(); i > volume; --i) {
        if (isSeparator(path[i - 1])) {
            slash = i - 1;
            break;
        }
    }
    if (slash == std::string::npos) return volume > 0 ? path.substr(0, volume) + "." : ".";
    // Steps back over a run of separators; reaching the start or the drive prefix means the root,
    // which must keep one.
    std::size_t end = slash;
    while (end > volume && isSeparator(path[end - 1])) --end;
    if (end == volume) return path.substr(0, volume) + "\\";
    return path.substr(0, end);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // "C:" joined with "app.txt" stays "C:app.txt", relative to that drive's current folder; a
    // backslash would turn it into the drive's root.
    if (isSeparator(dir.back()) || (dir.size() == 2 && volumeLength(dir) == 2)) return dir + name;
    return dir + "\\" + name;
}

bool pathExists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error readFile(const std::string& path, std::string& out, std::size_t limit) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, so it fails here.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return systemError("open", path, ::GetLastError());
    // A pipe or a device could block or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return Error("read " + path + ": not a regular file");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return systemError("stat", path, ::GetLastError());
    // A file of exactly `limit` bytes still passes. The check comes again in the loop, since the
    // sharing mode lets others write during the read.
    if (static_cast<unsigned long long>(size.QuadPart) > limit) return systemError("read", path, ERROR_FILE_TOO_LARGE);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
            return systemError("read", path, ::GetLastError());
        }
        if (n == 0) break;
        if (bytes.size() + n > limit) return systemError("read", path, ERROR_FILE_TOO_LARGE);  // it grew
        bytes.append(chunk, n);
    }
    // Assigned only once everything was read, so a failure leaves the caller's string as it was.
    out = std::move(bytes);
    return {};
}

Error writeFileReplacing(const std::string& path, std::string_view bytes) {
    const std::wstring target = widen(path);
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return systemError("open", path, ERROR_ACCESS_DENIED);
    }
    // A rename would replace a read-only file that writing in place is refused.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return systemError("open", path, ERROR_ACCESS_DENIED);
    }

    // In the target's own folder, so the rename stays on one volume; MoveFileExW as called below
    // does not copy across volumes.
    const std::string dir = directoryOf(path);
    const std::string name = baseName(path);
    static std::atomic<unsigned long> counter{0};
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates processes and the counter separates threads and saves:
        // "app.json" may become ".app.json.tmp-4120-7".
        temp = joinPath(dir, "." + name + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
        // CREATE_NEW refuses an existing name, so a leftover file costs one attempt and is not
        // overwritten. Any error other than a taken name ends the loop.
        h = ::CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        // A folder that takes no new files may still hold a writable file.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) return writeInPlace(path, bytes);
        return systemError("open", path, code);
    }

    Handle file(h);
    const std::wstring wideTemp = widen(temp);
    // Closes before deleting, because the file was opened without sharing and could not be deleted
    // while open. The error code was read by the caller before either call can change it.
    auto fail = [&](const char* operation, DWORD error) {
        if (file.valid()) file.close();
        ::DeleteFileW(wideTemp.c_str());
        return systemError(operation, path, error);
    };
    if (!writeHandle(file.get(), bytes)) return fail("write", ::GetLastError());
    // Flushed before the rename, so the target's name does not come to stand for contents still
    // unwritten.
    if (!::FlushFileBuffers(file.get())) return fail("sync", ::GetLastError());
    // The unshared handle would also make the rename fail if it were still open.
    if (!file.close()) return fail("close", ::GetLastError());
    // The system refuses to rename over a file that another program has open (an editor, a
    // viewer, a virus scanner glancing at it) or that another save is renaming over: a few
    // tries, then the bytes go in place, as a program that holds the file open lets them.
    constexpr int kRenameTries = 50;
    // Fifty tries with 49 pauses of 10 ms wait about half a second or somewhat more.
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(wideTemp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return fail("rename", code);
        if (attempt == kRenameTries) break;
        ::Sleep(10);
    }
    ::DeleteFileW(wideTemp.c_str());
    return writeInPlace(path, bytes);
}

Error makePrivateFolder(const std::string& path) {
    std::error_code ec;
    // Built from wide text because a narrow string would be read in the system's code page, not as
    // UTF-8. The error code overload reports failure without throwing.
    std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
    if (ec) return Error("create " + path + ": " + ec.message(), ec);
    return {};
}

Error writePrivateFile(const std::string& path, std::string_view bytes) {
    if (Error error = makePrivateFolder(directoryOf(path))) return error;
    return writeFileReplacing(path, bytes);
}

bool isOwnSocket(const std::string&) { return true; }

int openAppend(const std::string& path) {
    // With append access alone, each write goes to the end of the file wherever the file pointer
    // stands. The sharing mode lets others rename or delete the file while it is open.
    HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // On success the descriptor owns the handle, and closing it closes both; on failure the handle
    // is still ours to close.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

bool writeAll(int fd, std::string_view bytes) {
    // Straight to the handle: one WriteFile per line keeps appended lines whole.
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // The handle still belongs to the descriptor, so it is not put in a Handle, which would close
    // it.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    return writeHandle(h, bytes);
}

void closeFile(int fd) {
    // Accepts the -1 of a failed openAppend().
    if (fd >= 0) ::_close(fd);
}

bool writesLandWhole(int) {
    return false;  // no such promise from the C runtime's descriptors: the log serialises
}

void raiseOpenFileLimit() {}  // sockets are not bound by the C runtime's file limit there

// The system heap keeps freed blocks for reuse and decommits on its own terms.
void keepFreedMemory() {}
void returnFreedMemory() {}

// Threads blocked on the socket return, while the handle stays valid for its owner to close.
// Closing it here could let the system reuse its value while another thread still uses it.
void shutdownSocket(long long nativeHandle) {
    ::shutdown(static_cast<SOCKET>(nativeHandle), SD_BOTH);
}

}  // namespace zemtra::platform

#endif  // _WIN32
