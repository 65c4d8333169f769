/*
 * Measures token usage as reply bytes pass through, and keeps recent samples under a mutex to work
 * out a rate from them.
 */
#include "zemtraproxy/replies/usage.hpp"

namespace zemtra {

namespace {

constexpr std::chrono::seconds kSampleWindow{60};

// Adding as unsigned makes overflow wrap, where signed overflow would be undefined.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

void UsageSamples::record(std::int64_t tokens, Clock::time_point now) {
    std::lock_guard lock(usageMu_);
    samples_.push_back({now, tokens});
    const Clock::time_point oldest = now - kSampleWindow;
    while (!samples_.empty() && samples_.front().t < oldest) samples_.pop_front();
}

// Old samples leave only when a new one is recorded, so after traffic stops the rate falls
// gradually. The divisor is at least one second: 300 tokens 0.2 s ago give 300, and 10 s ago give
// 30.
double UsageSamples::rate(Clock::time_point now) const {
    std::lock_guard lock(usageMu_);
    if (samples_.empty()) return 0;
    std::int64_t total = 0;
    for (const Sample& s : samples_) total = wrappingAdd(total, s.tok);
    const auto elapsedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - samples_.front().t).count();
    const double elapsed = static_cast<double>(elapsedNs) / 1e9;
    return static_cast<double>(total) / (elapsed > 1.0 ? elapsed : 1.0);
}

// Runs once, at the head or the first body write, because the coding must be known before any byte
// is read.
void UsageWriter::begin() {
    if (begun_) return;
    begun_ = true;
    if (const ContentCoding coding = contentCodingOf(inner_.header()); coding != ContentCoding::Identity) {
        decoder_.emplace(coding);
    }
}

Error UsageWriter::write(std::string_view bytes) {
    begin();
    // Counted before passing on, so a failing client still has its usage recorded.
    std::int64_t added = 0;
    if (decoder_) {
        decoder_->decode(bytes, [&](std::string_view decoded) { added += reader_.read(decoded); });
    } else {
        added = reader_.read(bytes);
    }
    if (added > 0 && record_) record_(added);
    return inner_.write(bytes);
}

}  // namespace zemtra
