#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/service/desktop_integration.hpp"

namespace zemtra::gui {

// Login autostart as Windows keeps it: one string value per program in the user's Run key,
// holding the quoted executable path and its arguments. Written against the registry API
// alone, so it builds and is tested without the desktop program.
class RunKeyAutostart {
public:
    // Below HKEY_CURRENT_USER.
    static constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char* kDefaultEntry = "zemtra-proxy";

    // The command a value holds: the path, in double quotes when it holds a blank, a tab or a
    // double quote, then the arguments after one blank each.
    static std::string command(const std::string& executablePath, const std::vector<std::string>& arguments);
    // The program a value's command starts: the quoted first part, or everything up to the
    // first blank.
    static std::string programOf(std::string_view command);

#ifdef _WIN32
    // `key`: below HKEY_CURRENT_USER; tests give one of their own.
    explicit RunKeyAutostart(std::string executablePath, std::string key = kRunKey);

    // Enabled when some value of the key starts the executable (compared without regard to
    // case, as Windows compares paths, and with either kind of slash). A missing key is not
    // an error.
    DesktopIntegration::AutostartStatus status() const;
    // `entry` empty: the default entry.
    Error enable(const std::string& entry, const std::vector<std::string>& arguments) const;
    // Removing an entry that is not there is not an error.
    Error disable(const std::string& entry) const;

private:
    std::string executablePath_;
    std::string key_;
#endif
};

}  // namespace zemtra::gui
