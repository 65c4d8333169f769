#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"

// The few operating-system services that differ between Windows and POSIX.
namespace zemtra::platform {

// The running executable's path. Once its file was replaced while the program runs, the path
// names the new file there, not the old one that is gone.
std::optional<std::string> executablePath();
std::optional<std::string> workingDirectory();
// The directory part of a path; "." when it has none.
std::string directoryOf(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
// A status query on the path succeeds.
bool pathExists(const std::string& path);

// Reads a regular file whole. Anything else (a directory, a pipe, a device such as
// /dev/zero) and a file of more than `limit` bytes is an error, without waiting on it.
Error readFile(const std::string& path, std::string& out, std::size_t limit);
// Writes through a temporary file in the same folder renamed over the target, so a crash
// never leaves a half-written file; writes in place when the folder refuses a new file.
Error writeFileReplacing(const std::string& path, std::string_view bytes);

// A folder of the current user alone: made with permission 0700 when missing (its missing
// parents too), then refused when it is a symbolic link, not a folder, or another user's.
// Windows: made when missing.
Error makePrivateFolder(const std::string& path);
// Writes a file that may hold secrets: into a folder made by makePrivateFolder, through a new
// file of permission 0600 renamed over the target. A symbolic link at the target is replaced,
// never written through. Windows: writeFileReplacing.
Error writePrivateFile(const std::string& path, std::string_view bytes);
// The path is a local socket owned by the current user. Windows: always true (named pipes).
bool isOwnSocket(const std::string& path);

// Opens for appending, creating with permission 0644; -1 on failure.
int openAppend(const std::string& path);
// Writes all bytes with as few calls as the system allows; false on failure.
bool writeAll(int fd, std::string_view bytes);
void closeFile(int fd);
// Whether concurrent writes to this descriptor each land whole without a lock of ours: true
// for regular files on POSIX, whose appends and offset updates the kernel serialises.
bool writesLandWhole(int fd);
inline constexpr int kStandardError = 2;

// Raises the soft limit on open descriptors to the hard limit, as servers do; quietly keeps
// the old one when the system refuses. Nothing to do on Windows.
void raiseOpenFileLimit();

// Makes the C library's allocator keep the memory a request freed for the next request: by
// default it hands large blocks and the top of its heaps back to the kernel at once, and the
// next request faults them in again page by page, which costs a large chat request several
// milliseconds in a process that has not yet served a larger one. All threads then share one
// heap, so that returnFreedMemory() can hand back everything kept; the server calls it once
// requests have stopped for a while. Nothing to do where the allocator is not the GNU C
// library's.
void keepFreedMemory();
void returnFreedMemory();

// Ends every transfer on a socket at once, from any thread, without closing the handle.
void shutdownSocket(long long nativeHandle);

}  // namespace zemtra::platform
