#include "zemtraproxy/replies/native_usage.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace zemtra {

namespace {

constexpr std::string_view kTokensSuffix = "_tokens\":";
// What stands before the suffix, opening quote included; the index is the member's slot.
constexpr std::array<std::string_view, 4> kNameHeads = {"\"input", "\"output", "\"cache_creation_input",
                                                        "\"cache_read_input"};
// The longest member name with its quotes and colon, and the longest number read.
constexpr std::size_t kMaxDigits = 20;
// Far above any reply's tokens, and the four members' sum stays far from overflowing.
constexpr std::int64_t kMaxCount = 1'000'000'000'000'000;
constexpr std::size_t kCarry = 30 + kMaxDigits;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void NativeUsageScanner::scanText(std::string_view text) {
    std::size_t pos = 0;
    while ((pos = text.find(kTokensSuffix, pos)) != std::string_view::npos) {
        const std::size_t digits = pos + kTokensSuffix.size();
        const std::string_view before = text.substr(0, pos);
        pos = digits;
        const auto* head = std::find_if(kNameHeads.begin(), kNameHeads.end(),
                                        [&](std::string_view name) { return before.ends_with(name); });
        if (head == kNameHeads.end()) continue;
        std::size_t end = digits;
        while (end < text.size() && isDigit(text[end])) ++end;
        // A number that reaches the end may go on in the next write; it is read then.
        if (end == digits || end == text.size()) continue;
        // No count has more digits; a longer run (leading zeros) could not be read the same
        // wherever writes split it.
        if (end - digits > kMaxDigits) {
            pos = end;
            continue;
        }
        std::int64_t value = 0;
        const auto parsed = std::from_chars(text.data() + digits, text.data() + end, value);
        // Counts in a stream only grow; taking the largest keeps what was reported reported.
        std::int64_t& slot = latest_[static_cast<std::size_t>(head - kNameHeads.begin())];
        if (parsed.ec == std::errc{} && value <= kMaxCount && value > slot) slot = value;
        pos = end;
    }
}

std::int64_t NativeUsageScanner::scan(std::string_view bytes) {
    if (bytes.empty()) return 0;
    // The joint of the last write and this one; a member read twice keeps its value, as the
    // largest value counts.
    if (!carry_.empty()) {
        std::string joint = carry_;
        joint.append(bytes.substr(0, kCarry));
        scanText(joint);
    }
    scanText(bytes);
    if (bytes.size() >= kCarry) {
        carry_.assign(bytes.substr(bytes.size() - kCarry));
    } else {
        carry_.append(bytes);
        if (carry_.size() > kCarry) carry_.erase(0, carry_.size() - kCarry);
    }

    std::int64_t now = 0;
    for (const std::int64_t value : latest_) now += value;
    if (now <= counted_) return 0;
    const std::int64_t added = now - counted_;
    counted_ = now;
    return added;
}

Error NativeUsageWriter::write(std::string_view bytes) {
    // Counted before passing on, so a failing client still has its usage recorded.
    if (const std::int64_t added = scanner_.scan(bytes); added > 0 && record_) record_(added);
    return inner_.write(bytes);
}

}  // namespace zemtra
