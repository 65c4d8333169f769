#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zemtra {

// The one process log: "YYYY/MM/DD HH:MM:SS message\n", each line written whole by one
// write, whatever thread it comes from. Writes to standard error until given a file.
class ProcessLog {
public:
    ProcessLog();
    // Takes ownership of an open descriptor; -1 returns to standard error.
    void setOutput(int fd);
    // A formatted message; the line feed is added unless the message ends with one.
    void line(std::string_view message);
    // Operands joined with one space, then a line feed.
    void list(std::initializer_list<std::string_view> operands);
    [[noreturn]] void fatal(std::string_view message);

private:
    friend class LineBatch;
    void write(std::string_view text);

    // Lines hold it shared; changing the output takes it whole, so no line is ever written
    // to a descriptor that is being closed.
    std::shared_mutex outputMu_;
    // Serialises writes where the system does not keep concurrent ones whole.
    std::mutex writeMu_;
    int fd_ = -1;
    bool wholeWrites_ = false;
};

// While one lives on a thread, that thread's lines wait in it and go out together, in one
// write, when it is flushed: an event loop logs a line per request and flushes once per round
// of events, so a busy loop does not pay a system call per line. Lines of other threads go
// out as they come.
class LineBatch {
public:
    // whenFirst: called when a line waits in an empty batch; it arranges the flush.
    explicit LineBatch(std::function<void()> whenFirst);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    void add(std::string_view line);
    void flush();

private:
    std::function<void()> whenFirst_;
    std::string pending_;
    LineBatch* outer_;
};

ProcessLog& processLog();
inline void logLine(std::string_view message) { processLog().line(message); }

// Opens the log file at `path` for appending; on failure the log stays on standard error,
// silently.
void initLogging(const std::string& path);

// The local-time prefix of a log line, "YYYY/MM/DD HH:MM:SS ".
std::string logTimestamp();
// A text as a double-quoted string with backslash escapes (the log's %q).
std::string quote(std::string_view text);
// "map[a:b c:d]" with names in ascending byte order (the log's %v of a text map).
std::string formatMap(const std::map<std::string, std::string>& map);

}  // namespace zemtra
