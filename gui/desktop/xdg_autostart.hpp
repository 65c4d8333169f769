#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

// Login autostart on Linux desktops: a Desktop Entry in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart without it) that starts the running executable. Needs no GUI, so
// the desktop program's integration hands its autostart calls here.
class XdgAutostart {
public:
    inline static const std::string kDefaultEntry = "zemtra-proxy";

    // The folder and the executable as they are at each call.
    XdgAutostart() = default;
    // Fixed ones: `configHome` stands for $XDG_CONFIG_HOME.
    XdgAutostart(std::string configHome, std::string executable)
        : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

    // Enabled when the default entry exists, is not switched off and starts this executable. A
    // missing entry is not an error.
    DesktopIntegration::AutostartStatus status() const;
    // Writes the entry (`entry` empty: the default one) atomically: the executable, then the
    // arguments.
    Error enable(const std::string& entry, const std::vector<std::string>& arguments) const;
    // Removes the default entry; removing one that is not there is not an error.
    Error disable() const;

    // Where the entry lives, or the reason there is no such place.
    Error entryPath(const std::string& entry, std::string& path) const;

    // The entry's text, and the program its Exec key starts (after the Desktop Entry rules
    // for quoting and escaping); exposed for tests.
    static std::string desktopEntry(const std::string& executable, const std::vector<std::string>& arguments);
    static std::optional<std::string> execProgram(std::string_view entryText);
    // Hidden=true, or a desktop's own off switch (X-GNOME-Autostart-enabled=false).
    static bool switchedOff(std::string_view entryText);

private:
    Error executable(std::string& out) const;

    std::optional<std::string> configHome_;
    std::optional<std::string> executable_;
};

}  // namespace zemtra::gui
