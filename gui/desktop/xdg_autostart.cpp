/*
 * Manages login autostart through a desktop entry file in the user's autostart folder. Enabling
 * writes a fresh entry for the executable; the status reads the default entry back, recovers the
 * program from its Exec line and compares it with the executable; disabling deletes the default
 * entry. Exec text passes through two layers, argument quoting and then value escaping, and
 * reading must undo them in the reverse order. Both the folder and the executable can be fixed at
 * construction, otherwise they are looked up at each call.
 */
#include "desktop/xdg_autostart.hpp"

#include <filesystem>
#include <system_error>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

namespace {

// A desktop entry is a few lines; anything far larger is not ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

constexpr std::string_view kGroup = "[Desktop Entry]";

// Characters that make an Exec argument need quotes.
bool reservedInExec(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// One Exec argument: quoted when it needs to be, "%" doubled (it starts field codes).
std::string execArgument(std::string_view argument) {
    // An empty argument needs quotes too, or it would vanish between the blanks around it.
    bool quote = argument.empty();
    for (const char c : argument) quote = quote || reservedInExec(c);
    std::string out;
    if (quote) out += '"';
    for (const char c : argument) {
        // Inside quotes only these four characters take a backslash: /opt/a b/$x becomes "/opt/a
        // b/\$x".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

// The escapes of a string value in a Desktop Entry file.
std::string escapeValue(std::string_view value) {
    // Runs over the already quoted Exec text, so a backslash added by the quoting is doubled: \$
    // is stored as \\$.
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps both its characters, so no text is lost.
        default: out += '\\', out += value[i];
        }
    }
    return out;
}

// Also drops a carriage return at the end, so files with CRLF line ends read the same.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The raw value of a key in the [Desktop Entry] group.
std::optional<std::string_view> entryValue(std::string_view text, std::string_view key) {
    // The first match in the group wins. The result is a view into text and must not outlive it.
    bool inGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimBlanks(text.substr(0, end));
        // On the last line without a newline, end is npos: the line takes the whole rest and text
        // becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Any other group header ends the search range, so an Exec key of another group, such
            // as an action, is not picked up.
            inGroup = line == kGroup;
            continue;
        }
        if (!inGroup || line.starts_with('#')) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trimBlanks(line.substr(0, equals)) != key) continue;
        return trimBlanks(line.substr(equals + 1));
    }
    return std::nullopt;
}

// Each pair becomes one sign and a single one stays: "100%%" gives "100%", and so does "100%".
std::string undoublePercent(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

}  // namespace

std::string XdgAutostart::desktopEntry(const std::string& executable, const std::vector<std::string>& arguments) {
    // Each argument is quoted on its own, and the joined line is escaped once as a whole below.
    std::string exec = execArgument(executable);
    for (const auto& argument : arguments) {
        exec += ' ';
        exec += execArgument(argument);
    }
    std::string text(kGroup);
    text += "\nType=Application\nName=Zemtra Proxy\nExec=";
    text += escapeValue(exec);
    text += "\nTerminal=false\n";
    return text;
}

std::optional<std::string> XdgAutostart::execProgram(std::string_view entryText) {
    const auto raw = entryValue(entryText, "Exec");
    if (!raw) return std::nullopt;
    // Value escapes come off first, then the quotes, then doubled percent signs. A stored "/opt/a
    // b/\\$x" becomes "/opt/a b/\$x" here and /opt/a b/$x after the loop.
    const std::string exec = unescapeValue(*raw);
    std::string program;
    if (exec.starts_with('"')) {
        std::size_t i = 1;
        for (; i < exec.size() && exec[i] != '"'; ++i) {
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the program.
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            program += exec[i];
        }
        if (i == exec.size()) return std::nullopt;  // no closing quote
    } else {
        program = exec.substr(0, exec.find_first_of(" \t"));
    }
    return undoublePercent(program);
}

bool XdgAutostart::switchedOff(std::string_view entryText) {
    // Desktops turn an entry off in place rather than remove it.
    const auto hidden = entryValue(entryText, "Hidden");
    const auto gnomeEnabled = entryValue(entryText, "X-GNOME-Autostart-enabled");
    // Only these exact values switch an entry off; a missing key leaves it on.
    return (hidden && *hidden == "true") || (gnomeEnabled && *gnomeEnabled == "false");
}

Error XdgAutostart::executable(std::string& out) const {
    if (executable_) {
        out = *executable_;
        return {};
    }
    auto path = platform::executablePath();
    if (!path) return Error("cannot find the running executable for the autostart entry");
    out = std::move(*path);
    return {};
}

Error XdgAutostart::entryPath(const std::string& entry, std::string& path) const {
    const std::string& name = entry.empty() ? kDefaultEntry : entry;
    // The name becomes a file name, so a slash must not lead into another folder. The explicit
    // length 2 keeps the NUL in the search set, which a plain literal would end at.
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return Error("invalid autostart entry name \"" + name + "\"");
    }
    std::string home;
    if (configHome_ && !configHome_->empty()) {
        home = *configHome_;
    } else if (Error error = userFolder(kConfigHome, home)) {
        return Error(error.message() + " for the autostart entry");
    }
    // With /home/u/.config and the default name this gives
    // /home/u/.config/autostart/zemtra-proxy.desktop.
    path = platform::joinPath(platform::joinPath(home, "autostart"), name + ".desktop");
    return {};
}

DesktopIntegration::AutostartStatus XdgAutostart::status() const {
    std::string path;
    std::string program;
    if (Error error = entryPath("", path)) return {false, std::move(error)};
    if (Error error = executable(program)) return {false, std::move(error)};
    std::error_code ec;
    // exists returns false both for a missing file and for a failed check; only the failure sets
    // ec.
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return {false, Error("autostart entry " + path + ": " + ec.message(), ec)};
        return {};
    }
    std::string text;
    if (Error error = platform::readFile(path, text, kMaxEntryBytes)) return {false, std::move(error)};
    // An entry without a readable Exec gives nullopt, which equals no program and so counts as not
    // enabled.
    return {!switchedOff(text) && execProgram(text) == program, {}};
}

Error XdgAutostart::enable(const std::string& entry, const std::vector<std::string>& arguments) const {
    std::string path;
    std::string program;
    // Path and program are settled before the disk is touched, so a failure here leaves no folder
    // or file behind.
    if (Error error = entryPath(entry, path)) return error;
    if (Error error = executable(program)) return error;
    std::error_code ec;
    const auto folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error("create " + folder.string() + ": " + ec.message(), ec);
    return platform::writeFileReplacing(path, desktopEntry(program, arguments));
}

Error XdgAutostart::disable() const {
    std::string path;
    if (Error error = entryPath("", path)) return error;
    std::error_code ec;
    // Removing a missing file leaves ec clear, so only real failures are reported.
    std::filesystem::remove(path, ec);
    if (ec) return Error("remove " + path + ": " + ec.message(), ec);
    return {};
}

}  // namespace zemtra::gui
