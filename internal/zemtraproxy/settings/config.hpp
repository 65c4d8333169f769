#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

// Upstream name to base URL; std::string orders names by bytes.
using UpstreamMap = std::map<std::string, std::string>;

inline constexpr const char* kDefaultHost = "0.0.0.0";
inline constexpr std::int64_t kDefaultPort = 5100;
inline constexpr const char* kDefaultUpstreamName = "default";
inline constexpr const char* kDefaultUpstreamUrl = "http://127.0.0.1:8888";
inline constexpr const char* kConfigFileName = "config.json";

// Everything the user can set. Optional members distinguish "absent" from false or 0.
struct Config {
    std::string Host;
    std::int64_t Port = 0;
    std::optional<UpstreamMap> Upstreams;
    std::optional<bool> Notify;
    std::optional<std::int64_t> CompressThreshold;
    std::optional<std::int64_t> CompressEvery;
    std::optional<std::int64_t> SummaryMaxTokens;
    std::string Fidelity;
    std::optional<bool> StripReasoning;
    std::optional<std::int64_t> ContextWindow;
    // Keep the forwarded history a stable prefix between compaction points, for servers
    // that cache the prompt's prefix. Written out only when true.
    bool StablePrefix = false;
    // Where conversations are kept: "redis://[:password@]host:port[/db]" to share them between
    // copies of the proxy; empty for this process's memory.
    std::string SessionStore;

    bool NotifyOn() const noexcept { return Notify.value_or(true); }
    bool operator==(const Config&) const = default;
};

// The four default-filling rules, in order.
void fillDefaults(Config& config);

std::string ExeDir();

enum class ConfigPlace {
    Found,             // beside the executable when a config.json exists there, else the next
    BesideExecutable,  // in the executable's folder
    WorkingDirectory,  // in the working directory
};
// Where config.json is, worked out afresh at each call.
std::string ConfigPath(ConfigPlace place = ConfigPlace::Found);

// Reads ConfigPath() over the defaults; never fails. Decode errors are logged.
Config Load();
// Loads a given file; the unit under Load, also for tests.
Config loadFrom(const std::string& path);
// Writes the filled record, indented, through a temporary file renamed over the old one.
Error SaveConfig(const std::string& path, Config record);
Error ValidateUpstreams(const Config& record);
// The session store's address, when one is set, as "redis://[:password@]host:port[/db]".
Error ValidateSessionStore(const Config& record);

// An upstream URL as it may be shown or logged: a password in it replaced by "***".
std::string displayUrl(std::string_view url);
UpstreamMap displayUpstreams(const UpstreamMap& upstreams);

}  // namespace zemtra
