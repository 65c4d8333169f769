#include "zemtraproxy/replies/usage.hpp"

#include <charconv>
#include <system_error>

#include "zemtraproxy/replies/traffic_counters.hpp"

namespace zemtra {

namespace {

constexpr std::string_view kUsageMarker = "\"usage\"";
// Both member names end in this; each match holds it exactly once, at a fixed offset.
constexpr std::string_view kTokensSuffix = "_tokens\":";
constexpr std::string_view kPromptHead = "\"prompt";
constexpr std::string_view kCompletionHead = "\"completion";

constexpr std::chrono::seconds kSampleWindow{60};

// Searching from the 'u' rather than the quote: quotes are everywhere in JSON, so a
// first-byte search for the quote would stop at nearly every member name.
bool hasUsageMarker(std::string_view bytes) noexcept {
    constexpr std::string_view tail = kUsageMarker.substr(1);
    for (std::size_t from = 1;;) {
        const std::size_t at = bytes.find(tail, from);
        if (at == std::string_view::npos) return false;
        if (bytes[at - 1] == '"') return true;
        from = at + 1;
    }
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of the digit run starting at pos, or 0 when it does not fit; end gets the
// position after the run.
std::int64_t readNumber(std::string_view bytes, std::size_t pos, std::size_t& end) noexcept {
    end = pos;
    while (end < bytes.size() && isDigit(bytes[end])) ++end;
    std::int64_t value = 0;
    const auto result = std::from_chars(bytes.data() + pos, bytes.data() + end, value);
    return result.ec == std::errc{} ? value : 0;
}

std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

std::int64_t scanUsage(std::string_view bytes) {
    if (!hasUsageMarker(bytes)) return 0;

    // Anchoring on the shared suffix finds matches in the same left-to-right order as
    // trying both names at every position: they cannot overlap one another.
    std::int64_t sum = 0;
    std::size_t pos = 0;
    while ((pos = bytes.find(kTokensSuffix, pos)) != std::string_view::npos) {
        const std::size_t digits = pos + kTokensSuffix.size();
        const std::string_view before = bytes.substr(0, pos);
        const bool named = before.ends_with(kPromptHead) || before.ends_with(kCompletionHead);
        if (named && digits < bytes.size() && isDigit(bytes[digits])) {
            std::size_t end = digits;
            sum = wrappingAdd(sum, readNumber(bytes, digits, end));
            pos = end;
        } else {
            pos = digits;
        }
    }
    return sum;
}

void UsageSamples::record(std::int64_t tokens, Clock::time_point now) {
    std::lock_guard lock(usageMu_);
    samples_.push_back({now, tokens});
    const Clock::time_point oldest = now - kSampleWindow;
    while (!samples_.empty() && samples_.front().t < oldest) samples_.pop_front();
}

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

UsageSamples usageSamples;

void recordUsage(std::string_view bytes) { recordTokens(scanUsage(bytes)); }

void recordTokens(std::int64_t tokens) {
    if (tokens == 0) return;
    counters::TotalTokens.fetch_add(tokens);
    usageSamples.record(tokens, UsageSamples::Clock::now());
}

double tokenRate() { return usageSamples.rate(UsageSamples::Clock::now()); }

Error UsageWriter::write(std::string_view bytes) {
    // Counted before passing on, so a failing client still has its usage recorded.
    recordUsage(bytes);
    return inner_.write(bytes);
}

}  // namespace zemtra
