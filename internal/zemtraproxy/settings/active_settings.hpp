#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {

// One version of the settings a server serves with: the filled record and the tuning it
// selects. Never changed once published, so a request that took it sees one version from
// start to end.
struct Settings {
    Config config;
    TuningValues tuning;
};

// The filled record and its tuning.
std::shared_ptr<const Settings> settingsFor(const Config& record);

// The active settings of a server: replaced whole by apply, read as one snapshot. Before the
// first apply, the defaults.
class ActiveSettings {
public:
    ActiveSettings();
    ActiveSettings(const ActiveSettings&) = delete;
    ActiveSettings& operator=(const ActiveSettings&) = delete;

    // Makes the filled record active with the tuning it selects.
    void apply(const Config& record);
    // Makes a version active as it is (tests and benchmarks set tuning values this way).
    void publish(std::shared_ptr<const Settings> settings);

    // The version active now; cheap enough to take once per request.
    std::shared_ptr<const Settings> snapshot() const;
    // Its record, sharing the snapshot.
    std::shared_ptr<const Config> config() const;

private:
    std::atomic<std::shared_ptr<const Settings>> current_;
    // Moves on after every publish, to a number no other instance uses: a reader keeps its
    // copy until it does, for a load of current_ takes a lock inside libstdc++ that the event
    // loops would contend for on every request.
    std::atomic<std::uint64_t> generation_;
};

}  // namespace zemtra
