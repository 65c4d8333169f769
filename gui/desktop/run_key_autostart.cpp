/*
 * Turns login autostart on and off through string values in a registry key of the current user,
 * and tells whether it is on. Enabling builds a command line from the executable path and stores
 * it under an entry name; disabling deletes the value of that name. The status ignores names: it
 * walks the values, cuts the program out of each command and compares it with this executable. The
 * registry half is compiled on Windows only, the command text handling everywhere.
 */
#include "desktop/run_key_autostart.hpp"

#ifdef _WIN32
#include <windows.h>

#include "zemtraproxy/base/windows_text.hpp"
#endif

namespace zemtra::gui {

// For example, C:\My Apps\p.exe with the argument --x becomes "C:\My Apps\p.exe" --x, while
// C:\p.exe stays without quotes.
std::string RunKeyAutostart::command(const std::string& executablePath, const std::vector<std::string>& arguments) {
    std::string out = executablePath;
    if (out.find_first_of(" \t\"") != std::string::npos) out = '"' + out + '"';
    for (const std::string& argument : arguments) out += ' ' + argument;
    return out;
}

// Reads back what command writes. Without a closing quote or a blank, find gives npos and substr
// takes all that is left; an empty command gives an empty program.
std::string RunKeyAutostart::programOf(std::string_view command) {
    while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
    if (command.starts_with('"')) {
        command.remove_prefix(1);
        return std::string(command.substr(0, command.find('"')));
    }
    return std::string(command.substr(0, command.find_first_of(" \t")));
}

#ifdef _WIN32

namespace {

// A value holds a few hundred characters; anything larger is not a command of ours.
constexpr DWORD kMaxValueChars = 32767;

// Registry calls return their error code directly, so it is passed in here rather than fetched
// from GetLastError.
Error registryError(const std::string& what, LSTATUS code) {
    return Error(what + ": " + platform::systemMessage(static_cast<unsigned long>(code)));
}

// Owns one registry handle and closes it on every return path. A failed open leaves the handle
// null and nothing is closed. Copying is deleted because two owners would close the same handle
// twice.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h_ != nullptr) ::RegCloseKey(h_);
    }
    // For one open or create call per object: a second would overwrite the first handle without
    // closing it.
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

std::wstring withBackslashes(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// Ordinal comparison with case ignored (the TRUE), so the result does not depend on the user's
// language settings.
bool samePath(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

RunKeyAutostart::RunKeyAutostart(std::string executablePath, std::string key)
    : executablePath_(std::move(executablePath)), key_(std::move(key)) {}

DesktopIntegration::AutostartStatus RunKeyAutostart::status() const {
    const std::string what = "reading the autostart entries in HKEY_CURRENT_USER\\" + key_;
    Key key;
    LSTATUS code = ::RegOpenKeyExW(HKEY_CURRENT_USER, platform::widen(key_).c_str(), 0, KEY_QUERY_VALUE, key.out());
    if (code == ERROR_FILE_NOT_FOUND) return {};
    if (code != ERROR_SUCCESS) return {false, registryError(what, code)};
    const std::wstring self = withBackslashes(platform::widen(executablePath_));
    std::wstring name(kMaxValueChars, L'\0');
    std::vector<BYTE> data((kMaxValueChars + 1) * sizeof(wchar_t));
    for (DWORD index = 0;; ++index) {
        // The call overwrites both sizes with the lengths it found, so they must be set back to
        // the full capacity for each value.
        DWORD nameChars = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        code = ::RegEnumValueW(key.get(), index, name.data(), &nameChars, nullptr, &type, data.data(), &size);
        if (code == ERROR_NO_MORE_ITEMS) return {};
        if (code == ERROR_MORE_DATA) continue;  // too long to be a command of ours
        if (code != ERROR_SUCCESS) return {false, registryError(what, code)};
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        // size counts bytes, and the registry doesn't guarantee a terminator, so the length comes
        // from size: 14 bytes are 7 characters.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();  // the terminator, when the writer stored one
        const std::wstring program = withBackslashes(platform::widen(programOf(platform::narrow(text))));
        if (samePath(program, self)) return {true, {}};
    }
}

Error RunKeyAutostart::enable(const std::string& entry, const std::vector<std::string>& arguments) const {
    const std::string name = entry.empty() ? kDefaultEntry : entry;
    Key key;
    // Opens the key or creates it when it is missing, so enabling also works for a user without
    // one.
    LSTATUS code = ::RegCreateKeyExW(HKEY_CURRENT_USER, platform::widen(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, key.out(), nullptr);
    if (code != ERROR_SUCCESS) return registryError("writing the autostart entry " + name, code);
    const std::wstring value = platform::widen(command(executablePath_, arguments));
    // The size is in bytes and includes the terminator: 10 characters are stored as 22 bytes. An
    // existing value of the same name is replaced.
    code = ::RegSetValueExW(key.get(), platform::widen(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (code != ERROR_SUCCESS) return registryError("writing the autostart entry " + name, code);
    return {};
}

Error RunKeyAutostart::disable(const std::string& entry) const {
    const std::string name = entry.empty() ? kDefaultEntry : entry;
    Key key;
    LSTATUS code = ::RegOpenKeyExW(HKEY_CURRENT_USER, platform::widen(key_).c_str(), 0, KEY_SET_VALUE, key.out());
    if (code == ERROR_FILE_NOT_FOUND) return {};
    // The delete result goes into the same code, so the check below covers a failed open and a
    // failed delete alike, and lets a value that was not there pass.
    if (code == ERROR_SUCCESS) code = ::RegDeleteValueW(key.get(), platform::widen(name).c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
        return registryError("removing the autostart entry " + name, code);
    }
    return {};
}

#endif  // _WIN32

}  // namespace zemtra::gui
