#include "zemtraproxy/settings/tuning.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "zemtraproxy/json/record_writer.hpp"

#include "zemtraproxy/settings/setting_table.hpp"

namespace zemtra {

namespace {

// What a fidelity profile sets beyond the settings' own defaults.
struct Profile {
    bool compact;
    std::int64_t keepLast;
    std::int64_t pruneAbove;
    std::int64_t pruneKeep;
};
constexpr Profile kHighProfile{false, 6, 6000, 1500};
constexpr Profile kCompactProfile{true, 4, 2500, 400};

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

// Three quarters of a positive window, rounded down. Taken apart as 4q + r so that the
// product never has to exist: the result equals window * 3 / 4 for every int64 window, the
// largest ones included, with no overflow.
std::int64_t threeQuarters(std::int64_t window) {
    return window / 4 * 3 + window % 4 * 3 / 4;
}

// A compaction rewrites the forwarded history from its first change on, which the server then
// processes again, so it waits until it saves an eighth of the threshold, and 1.2 times what
// it rewrites: the best trade of tokens against that work on a replayed agent session.
constexpr std::int64_t kStableRewritePercent = 120;
// Once due, it reaches back to the earliest start that saves what it rewrites: the server
// processes the list from there again anyway, and savings left behind would wait long.
constexpr std::int64_t kStableReachPercent = 100;

std::int64_t stableGrowthFor(std::int64_t threshold) {
    constexpr std::int64_t kLeast = 1000;
    return std::max(kLeast, threshold / 8);
}

}  // namespace

TuningValues tuningFor(const Config& filled) {
    const Profile& profile = profileFor(filled.Fidelity);
    std::int64_t threshold = setting::kCompressThreshold.count(filled);
    if (const std::int64_t window = setting::kContextWindow.count(filled); window > 0) {
        threshold = std::min(threshold, threeQuarters(window));
    }
    // By name: a member added to the record cannot shift the others' values.
    return TuningValues{
        .keepLast = profile.keepLast,
        .pruneAbove = profile.pruneAbove,
        .pruneKeep = profile.pruneKeep,
        .compressThreshold = threshold,
        .compressEvery = setting::kCompressEvery.count(filled),
        .summaryMaxTokens = setting::kSummaryMaxTokens.count(filled, profile.compact),
        .stripReasoning = filled.StripReasoning.value_or(setting::kStripReasoning.fallback != 0),
        .stablePrefix = filled.StablePrefix,
        .stableGrowth = stableGrowthFor(threshold),
        .stableRewritePercent = kStableRewritePercent,
        .stableReachPercent = kStableReachPercent,
        .stableRefresh = std::max<std::int64_t>(1, threshold / 2),
    };
}

std::string tuningDefaultsJson() {
    json::RecordWriter w;
    w.beginObject();
    for (const std::string_view fidelity : {"high", "compact"}) {
        Config empty;
        empty.Fidelity = fidelity;
        const TuningValues t = tuningFor(empty);
        w.key(fidelity);
        w.beginObject();
        const std::pair<std::string_view, std::int64_t> members[] = {
            {setting::kCompressThreshold.json, t.compressThreshold},
            {setting::kCompressEvery.json, t.compressEvery},
            {setting::kSummaryMaxTokens.json, t.summaryMaxTokens},
            {"keepLast", t.keepLast},
            {"pruneAbove", t.pruneAbove},
            {"pruneKeep", t.pruneKeep},
        };
        for (const auto& [name, value] : members) {
            w.key(name);
            w.integer(value);
        }
        w.endObject();
    }
    w.endObject();
    return w.take();
}

}  // namespace zemtra
