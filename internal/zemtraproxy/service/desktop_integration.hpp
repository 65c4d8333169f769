#pragma once

#include <string>
#include <vector>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

// What the page service needs of the desktop it runs on: starting at login, and showing a
// file in the file browser. The desktop program gives the real one; tests give a fake.
class DesktopIntegration {
public:
    virtual ~DesktopIntegration() = default;

    struct AutostartStatus {
        bool enabled = false;
        Error error;
    };
    virtual AutostartStatus autostartStatus() = 0;
    // `entry` empty: the default entry, named after the application. `arguments` follow the
    // running executable in the entry's command.
    virtual Error enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) = 0;
    virtual Error disableAutostart() = 0;
    // Starts the file browser on the file's folder with the file selected; does not wait.
    virtual void showInFileBrowser(const std::string& path) = 0;
};

}  // namespace zemtra
