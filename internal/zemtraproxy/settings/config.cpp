#include "zemtraproxy/settings/config.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra {

namespace tuning {
std::atomic<std::int64_t> keepLast{6};
std::atomic<std::int64_t> pruneAbove{6000};
std::atomic<std::int64_t> pruneKeep{1500};
std::atomic<std::int64_t> compressThreshold{50000};
std::atomic<std::int64_t> compressEvery{5};
std::atomic<std::int64_t> summaryMaxTokens{2000};
std::atomic<bool> stripReasoning{true};
}  // namespace tuning

namespace {

constexpr std::int64_t kDefaultCompressThreshold = 50000;
constexpr std::int64_t kDefaultCompressEvery = 5;

struct Profile {
    std::int64_t keepLast;
    std::int64_t pruneAbove;
    std::int64_t pruneKeep;
    std::int64_t summaryMaxTokens;
};
constexpr Profile kHighProfile{6, 6000, 1500, 2000};
constexpr Profile kCompactProfile{4, 2500, 400, 1200};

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

const Profile& profileFor(const std::string& fidelity) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = fidelity.find_first_not_of(kSpace);
    if (first == std::string::npos) return kHighProfile;
    auto last = fidelity.find_last_not_of(kSpace);
    std::string word = fidelity.substr(first, last - first + 1);
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return word == "compact" ? kCompactProfile : kHighProfile;
}

std::int64_t positiveOr(const std::optional<std::int64_t>& value, std::int64_t fallback) {
    return value && *value > 0 ? *value : fallback;
}

// Three quarters of a positive window, rounded down. Taken apart as 4q + r so that the
// product never has to exist: the result equals window * 3 / 4 for every int64 window, the
// largest ones included, with no overflow.
std::int64_t threeQuarters(std::int64_t window) {
    return window / 4 * 3 + window % 4 * 3 / 4;
}

class IndentedWriter {
public:
    void open() { out_ += "{"; first_ = true; ++depth_; }
    void close() {
        --depth_;
        if (!first_) newline();
        out_ += "}";
        first_ = false;
    }
    void key(std::string_view name) {
        if (!first_) out_ += ",";
        newline();
        json::writeString(name, out_);
        out_ += ": ";
    }
    void valueString(std::string_view text) { json::writeString(text, out_); first_ = false; }
    void valueInteger(std::int64_t n) { out_ += std::to_string(n); first_ = false; }
    void valueBool(bool b) { out_ += b ? "true" : "false"; first_ = false; }
    void valueNull() { out_ += "null"; first_ = false; }
    std::string take() { return std::move(out_); }

private:
    void newline() {
        out_ += "\n";
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    std::string out_;
    int depth_ = 0;
    bool first_ = true;
};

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
        json::Value root;
        Error error = json::parse(bytes, root);
        if (!error) {
            json::RecordDecoder decode(root);
            decode.text("host", config.Host);
            decode.integer("port", config.Port);
            decode.textMap("upstreams", *config.Upstreams);
            decode.boolean("notify", config.Notify);
            decode.integer("compressThreshold", config.CompressThreshold);
            decode.integer("compressEvery", config.CompressEvery);
            decode.integer("summaryMaxTokens", config.SummaryMaxTokens);
            decode.text("fidelity", config.Fidelity);
            decode.boolean("stripReasoning", config.StripReasoning);
            decode.integer("contextWindow", config.ContextWindow);
            error = decode.error();
        }
        if (error) {
            logLine("config " + path + ": " + error.message() +
                    " \u2014 using defaults for anything missing");
        }
    }
    fillDefaults(config);
    return config;
}

Config Load() { return loadFrom(ConfigPath()); }

std::string encodeConfig(const Config& filled) {
    IndentedWriter w;
    w.open();
    w.key("host");
    w.valueString(filled.Host);
    w.key("port");
    w.valueInteger(filled.Port);
    w.key("upstreams");
    w.open();
    if (filled.Upstreams) {
        for (const auto& [name, url] : *filled.Upstreams) {
            w.key(name);
            w.valueString(url);
        }
    }
    w.close();
    w.key("notify");
    if (filled.Notify) {
        w.valueBool(*filled.Notify);
    } else {
        w.valueNull();
    }
    const std::pair<const char*, const std::optional<std::int64_t>*> counts[] = {
        {"compressThreshold", &filled.CompressThreshold},
        {"compressEvery", &filled.CompressEvery},
        {"summaryMaxTokens", &filled.SummaryMaxTokens},
    };
    for (const auto& [name, value] : counts) {
        if (!*value) continue;
        w.key(name);
        w.valueInteger(**value);
    }
    if (!filled.Fidelity.empty()) {
        w.key("fidelity");
        w.valueString(filled.Fidelity);
    }
    if (filled.StripReasoning) {
        w.key("stripReasoning");
        w.valueBool(*filled.StripReasoning);
    }
    if (filled.ContextWindow) {
        w.key("contextWindow");
        w.valueInteger(*filled.ContextWindow);
    }
    w.close();
    return w.take();
}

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
    const Profile& profile = profileFor(filled.Fidelity);
    std::int64_t threshold = positiveOr(filled.CompressThreshold, kDefaultCompressThreshold);
    if (filled.ContextWindow && *filled.ContextWindow > 0) {
        threshold = std::min(threshold, threeQuarters(*filled.ContextWindow));
    }
    const std::int64_t every = positiveOr(filled.CompressEvery, kDefaultCompressEvery);
    const std::int64_t summaryTokens = positiveOr(filled.SummaryMaxTokens, profile.summaryMaxTokens);
    const bool strip = filled.StripReasoning.value_or(true);

    activeSlot().store(std::make_shared<const Config>(std::move(filled)));
    activeGeneration().fetch_add(1, std::memory_order_release);
    tuning::keepLast.store(profile.keepLast);
    tuning::pruneAbove.store(profile.pruneAbove);
    tuning::pruneKeep.store(profile.pruneKeep);
    tuning::compressThreshold.store(threshold);
    tuning::compressEvery.store(every);
    tuning::summaryMaxTokens.store(summaryTokens);
    tuning::stripReasoning.store(strip);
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
