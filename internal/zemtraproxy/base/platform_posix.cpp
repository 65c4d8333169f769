#ifndef _WIN32

#include "zemtraproxy/base/platform.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zemtra::platform {

namespace {

Error systemError(const char* operation, const std::string& path, int code) {
    return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}

// Closes the descriptor on every path out of a function.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now so that a failing close can be reported.
    int close() noexcept {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes through a symbolic link rather than replacing the link with a plain file.
std::string resolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

Error writeInPlace(const std::string& path, std::string_view bytes) {
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) return systemError("open", path, errno);
    if (!writeAll(file.get(), bytes)) return systemError("write", path, errno);
    if (file.close() != 0) return systemError("close", path, errno);
    return {};
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the rename is already done
    ::close(fd);
}

// A new file beside the target, renamed over it once written whole; removed if never committed.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode) : target_(target) {
        static std::atomic<unsigned long> counter{0};
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::string name = ".";
            name += baseName(target);
            name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
            path_ = joinPath(directoryOf(target), name);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd_ < 0 && errno != EEXIST) break;
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && fd_ != -1) ::unlink(path_.c_str());
    }

    int fd() const noexcept { return fd_; }

    // Writes, syncs and renames over the target; errors name `reported`.
    Error commit(const std::string& reported, std::string_view bytes, std::optional<mode_t> mode) {
        if (mode && ::fchmod(fd_, *mode) != 0) return systemError("chmod", reported, errno);
        if (!writeAll(fd_, bytes)) return systemError("write", reported, errno);
        if (::fsync(fd_) != 0) return systemError("sync", reported, errno);
        const int fd = fd_;
        fd_ = -2;  // closed, still to be removed on failure
        if (::close(fd) != 0) return systemError("close", reported, errno);
        if (::rename(path_.c_str(), target_.c_str()) != 0) return systemError("rename", reported, errno);
        committed_ = true;
        syncDirectory(directoryOf(target_));
        return {};
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Makes a folder and its missing parents; ownership is not checked.
Error makeFolderChain(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT || directoryOf(path) == path) return systemError("create", path, errno);
    if (Error error = makeFolderChain(directoryOf(path))) return error;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create", path, errno);
    return {};
}

}  // namespace

std::optional<std::string> executablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            // A file replaced or removed while running reads as "path (deleted)".
            constexpr std::string_view kDeleted = " (deleted)";
            if (path.ends_with(kDeleted) && !pathExists(path)) path.resize(path.size() - kDeleted.size());
            return path;
        }
        if (buffer.size() >= (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> workingDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    auto end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Error readFile(const std::string& path, std::string& out, std::size_t limit) {
    // Not blocking: opening a named pipe would otherwise wait for a writer.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return systemError("open", path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return systemError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return systemError("read", path, EFBIG);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return systemError("read", path, EFBIG);  // it grew
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    out = std::move(bytes);
    return {};
}

Error writeFileReplacing(const std::string& requested, std::string_view bytes) {
    const std::string path = resolveTarget(requested);
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode)) return systemError("open", requested, EISDIR);
    // A rename would replace a file that writing in place is refused.
    if (exists && ::access(path.c_str(), W_OK) != 0) return systemError("open", requested, errno);

    // Created 0644 under the umask, exactly like a new file written in place.
    TempFile temp(path, 0644);
    if (temp.fd() < 0) {
        int code = errno;
        // A folder that takes no new files may still hold a writable file.
        if (code == EACCES || code == EROFS || code == EPERM) return writeInPlace(path, bytes);
        return systemError("open", requested, code);
    }
    return temp.commit(requested, bytes, exists ? target.st_mode & 07777 : std::optional<mode_t>());
}

Error makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return systemError("create", path, errno);
        if (Error error = makeFolderChain(directoryOf(path))) return error;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create", path, errno);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return systemError("open", path, errno);
    if (S_ISLNK(st.st_mode)) return Error("refusing the folder " + path + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return systemError("open", path, ENOTDIR);
    if (st.st_uid != ::geteuid()) return Error("refusing the folder " + path + ": it belongs to another user");
    return {};
}

Error writePrivateFile(const std::string& path, std::string_view bytes) {
    if (Error error = makePrivateFolder(directoryOf(path))) return Error("cannot save " + path + ": " + error.message());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return systemError("open", path, EISDIR);
    TempFile temp(path, 0600);
    if (temp.fd() < 0) return systemError("open", path, errno);
    return temp.commit(path, bytes, 0600);  // the umask may have taken more
}

bool isOwnSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

int openAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;  // never expected for a file or socket; avoids spinning
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

bool writesLandWhole(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void keepFreedMemory() {
#if defined(__GLIBC__)
    // Blocks up to the largest threshold glibc takes come from its heap rather than mmap, so
    // freeing them does not unmap them; and freed memory at the top of the heap stays.
    constexpr int kLargestMmapThreshold = 32 * 1024 * 1024;
    constexpr int kNeverTrim = INT_MAX;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargestMmapThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, kNeverTrim);
    // One heap for every thread: malloc_trim hands back the top of the main heap only, never
    // that of a thread's own heap, which would keep what a burst took for good. Each thread's
    // cache of small blocks still spares most calls the heap's lock.
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

void shutdownSocket(long long nativeHandle) {
    ::shutdown(static_cast<int>(nativeHandle), SHUT_RDWR);
}

}  // namespace zemtra::platform

#endif  // _WIN32
