#include "zemtraproxy/settings/config.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>

#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/settings/session_store_address.hpp"
#include "zemtraproxy/settings/setting_table.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra {

namespace {

Config defaultRecord() {
    Config config;
    fillDefaults(config);
    return config;
}

}  // namespace

void fillDefaults(Config& config) {
    if (config.Host.empty()) config.Host = setting::kHost.fallbackText;
    if (config.Port == 0) config.Port = setting::kPort.fallback;
    if (!config.Upstreams) config.Upstreams.emplace();
    auto& upstreams = *config.Upstreams;
    auto found = upstreams.find(kDefaultUpstreamName);
    if (found == upstreams.end() || found->second.empty()) {
        upstreams[kDefaultUpstreamName] = kDefaultUpstreamUrl;
    }
}

std::string ExeDir() {
    auto exe = platform::executablePath();
    return exe ? platform::directoryOf(*exe) : std::string(".");
}

std::string ConfigPath(ConfigPlace place) {
    switch (place) {
    case ConfigPlace::BesideExecutable:
        return platform::joinPath(ExeDir(), kConfigFileName);
    case ConfigPlace::WorkingDirectory:
        return platform::joinPath(platform::workingDirectory().value_or("."), kConfigFileName);
    case ConfigPlace::Found:
        break;
    }
    std::string beside = ConfigPath(ConfigPlace::BesideExecutable);
    return platform::pathExists(beside) ? beside : ConfigPath(ConfigPlace::WorkingDirectory);
}

Config loadFrom(const std::string& path) {
    Config config = defaultRecord();
    std::string bytes;
    // A settings file is a few kilobytes: anything far beyond, or anything but a regular
    // file (a link to /dev/zero, a named pipe), counts as unreadable.
    constexpr std::size_t kMaxConfigBytes = 16 << 20;
    if (!platform::readFile(path, bytes, kMaxConfigBytes)) {
        if (Error error = decodeConfig(bytes, config)) {
            logLine("config " + path + ": " + error.message() +
                    " \u2014 using defaults for anything missing");
        }
    }
    fillDefaults(config);
    return config;
}

Config Load() { return loadFrom(ConfigPath()); }

Error SaveConfig(const std::string& path, Config record) {
    fillDefaults(record);
    return platform::writeFileReplacing(path, encodeConfig(record));
}

namespace {

// A port, when one is written, is a decimal number from 0 to 65535; an empty one after the
// colon stands for the scheme's own, as URLs allow. The parser ends the authority at the first
// byte that is no digit of a port ("127.0.0.1:8o8o" gives port 8 and a path "o8o"), so a path
// that does not begin with "/" right after it is a bad port too.
bool goodPort(const boost::urls::url_view& url) {
    const std::string_view path = url.encoded_path();
    if (!path.empty() && path.front() != '/') return false;
    const std::string_view port = url.port();
    if (port.empty()) return true;
    if (port.size() > 5) return false;
    return std::stoul(std::string(port)) <= 65535;
}

// A host with a control character in it, once decoded, names no machine.
bool goodHost(const boost::urls::url_view& url) {
    for (const char c : url.host()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

Error ValidateUpstreams(const Config& record) {
    if (!record.Upstreams) return {};
    for (const auto& [name, url] : *record.Upstreams) {
        auto parsed = boost::urls::parse_uri_reference(url);
        if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || !goodPort(*parsed) ||
            !goodHost(*parsed)) {
            return Error("upstream " + quote(name) + " has bad URL " + quote(displayUrl(url)) +
                         " (check config.json)");
        }
    }
    return {};
}

Error ValidateSessionStore(const Config& record) {
    if (record.SessionStore.empty()) return {};
    SessionStoreAddress address;
    return parseSessionStoreAddress(record.SessionStore, address);
}

std::string displayUrl(std::string_view url) {
    // Read as text, so that a URL that does not even parse keeps its secret too.
    std::size_t authority = url.find("//");
    if (authority == std::string_view::npos) return std::string(url);
    authority += 2;
    const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const std::size_t colon = url.substr(0, at).find(':', authority);
    if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
    std::string shown(url.substr(0, colon + 1));
    shown += "***";
    shown += url.substr(at);
    return shown;
}

UpstreamMap displayUpstreams(const UpstreamMap& upstreams) {
    UpstreamMap shown;
    for (const auto& [name, url] : upstreams) shown.emplace_hint(shown.end(), name, displayUrl(url));
    return shown;
}

}  // namespace zemtra
