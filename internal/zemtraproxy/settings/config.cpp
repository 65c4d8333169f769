#include "zemtraproxy/settings/config.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/settings/tuning.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra {

namespace {

Config defaultRecord() {
    Config config;
    fillDefaults(config);
    return config;
}

// Function-local so that a reader running during static initialisation still finds it set.
std::atomic<std::shared_ptr<const Config>>& activeSlot() {
    static std::atomic<std::shared_ptr<const Config>> slot{
        std::make_shared<const Config>(defaultRecord())};
    return slot;
}

// Moves on after every store, so readers can keep their copy until it does: a load from the
// slot takes a lock inside libstdc++, which the event loops would contend for on every request.
std::atomic<std::uint64_t>& activeGeneration() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

}  // namespace

void fillDefaults(Config& config) {
    if (config.Host.empty()) config.Host = kDefaultHost;
    if (config.Port == 0) config.Port = kDefaultPort;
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

std::string configPath(const std::string& place) {
    std::string dir = place == "exe" ? ExeDir() : platform::workingDirectory().value_or(".");
    return platform::joinPath(dir, kConfigFileName);
}

std::string ConfigPath() {
    std::string beside = configPath("exe");
    return platform::pathExists(beside) ? beside : configPath("cwd");
}

Config loadFrom(const std::string& path) {
    Config config = defaultRecord();
    std::string bytes;
    if (!platform::readFile(path, bytes)) {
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

Error ValidateUpstreams(const Config& record) {
    if (!record.Upstreams) return {};
    for (const auto& [name, url] : *record.Upstreams) {
        auto parsed = boost::urls::parse_uri_reference(url);
        if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
            return Error("upstream " + quote(name) + " has bad URL " + quote(url) +
                         " (check config.json)");
        }
    }
    return {};
}

void Apply(const Config& record) {
    Config filled = record;
    fillDefaults(filled);
    const TuningValues tuned = tuningFor(filled);
    activeSlot().store(std::make_shared<const Config>(std::move(filled)));
    activeGeneration().fetch_add(1, std::memory_order_release);
    tuned.publish();
}

std::shared_ptr<const Config> activeConfig() {
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const Config> copy;
    const auto generation = activeGeneration().load(std::memory_order_acquire);
    if (!copy || generation != seen) {
        copy = activeSlot().load();
        seen = generation;
    }
    return copy;
}

}  // namespace zemtra
