#include "zemtraproxy/settings/active_settings.hpp"

#include <utility>

namespace zemtra {

namespace {

// Generations are drawn from one sequence for all instances, so that a reader's cached copy
// can never pass for the current one of another instance made at the same address.
std::uint64_t nextGeneration() {
    static std::atomic<std::uint64_t> sequence{0};
    return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::shared_ptr<const Settings> settingsFor(const Config& record) {
    Config filled = record;
    fillDefaults(filled);
    const TuningValues tuning = tuningFor(filled);
    return std::make_shared<const Settings>(Settings{std::move(filled), tuning});
}

ActiveSettings::ActiveSettings() : current_(settingsFor(Config{})), generation_(nextGeneration()) {}

void ActiveSettings::apply(const Config& record) { publish(settingsFor(record)); }

void ActiveSettings::publish(std::shared_ptr<const Settings> settings) {
    current_.store(std::move(settings));
    generation_.store(nextGeneration(), std::memory_order_release);
}

std::shared_ptr<const Settings> ActiveSettings::snapshot() const {
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const Settings> copy;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation != seen || !copy) {
        copy = current_.load();
        seen = generation;
    }
    return copy;
}

std::shared_ptr<const Config> ActiveSettings::config() const {
    auto settings = snapshot();
    return {settings, &settings->config};
}

}  // namespace zemtra
