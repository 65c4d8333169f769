#pragma once
// Every setting of config.json described once: its JSON name, its member of the record, when
// the file writes it, its default (the compact profile's where that differs) and the values it
// may take. The decoder, the encoder, the defaults and the tuning read this table: a new
// setting is a field of Config and a row here.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

using SettingField =
    std::variant<std::string Config::*, std::int64_t Config::*, std::optional<UpstreamMap> Config::*,
                 std::optional<bool> Config::*, std::optional<std::int64_t> Config::*, bool Config::*>;

enum class Written {
    Always,   // an absent switch as null
    WhenSet,  // an optional present, a text not empty, a switch on
};

struct SettingRow {
    std::string_view json;
    SettingField field;
    Written written;
    // Numbers and switches (1 for on); for a count, what it is when absent or out of range. 0
    // with `least` above it: no default, the setting is off unless given.
    std::int64_t fallback = 0;
    std::int64_t compactFallback = 0;  // the compact profile's, when not 0
    std::int64_t least = std::numeric_limits<std::int64_t>::min();
    std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::string_view fallbackText = {};

    bool inRange(std::int64_t value) const noexcept { return value >= least && value <= most; }
    // A count of the record, its fallback when absent or out of range.
    std::int64_t count(const Config& record, bool compact = false) const noexcept {
        const auto& value = record.*std::get<std::optional<std::int64_t> Config::*>(field);
        if (value && inRange(*value)) return *value;
        return compact && compactFallback != 0 ? compactFallback : fallback;
    }
};

namespace setting {
inline constexpr SettingRow kHost{"host", &Config::Host, Written::Always, 0, 0, 0, 0, kDefaultHost};
inline constexpr SettingRow kPort{"port", &Config::Port, Written::Always, kDefaultPort, 0, 1, 65535};
inline constexpr SettingRow kUpstreams{"upstreams", &Config::Upstreams, Written::Always};
inline constexpr SettingRow kNotify{"notify", &Config::Notify, Written::Always, 1};
inline constexpr SettingRow kCompressThreshold{"compressThreshold", &Config::CompressThreshold, Written::WhenSet,
                                               50000, 0, 1};
inline constexpr SettingRow kCompressEvery{"compressEvery", &Config::CompressEvery, Written::WhenSet, 5, 0, 1};
inline constexpr SettingRow kSummaryMaxTokens{"summaryMaxTokens", &Config::SummaryMaxTokens, Written::WhenSet,
                                              2000, 1200, 1};
inline constexpr SettingRow kFidelity{"fidelity", &Config::Fidelity, Written::WhenSet};
inline constexpr SettingRow kStripReasoning{"stripReasoning", &Config::StripReasoning, Written::WhenSet, 1};
inline constexpr SettingRow kContextWindow{"contextWindow", &Config::ContextWindow, Written::WhenSet, 0, 0, 1};
inline constexpr SettingRow kStablePrefix{"stablePrefix", &Config::StablePrefix, Written::WhenSet, 0};
inline constexpr SettingRow kSessionStore{"sessionStore", &Config::SessionStore, Written::WhenSet};
}  // namespace setting

// In the order of the record's fields, which is the file's order.
inline constexpr std::array kSettingRows{
    setting::kHost,           setting::kPort,          setting::kUpstreams,        setting::kNotify,
    setting::kCompressThreshold, setting::kCompressEvery, setting::kSummaryMaxTokens, setting::kFidelity,
    setting::kStripReasoning, setting::kContextWindow, setting::kStablePrefix,  setting::kSessionStore,
};

}  // namespace zemtra
