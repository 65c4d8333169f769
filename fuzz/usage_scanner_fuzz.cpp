// The usage scanner against a plain reading of its pattern, and the usage writer over reply
// bytes written in input-chosen pieces.
//
// Input: the split layout of split_input.hpp.
//
// Each write is scanned on its own (a number split across writes is missed or counted in
// part), so the only promise across splits is that every piece is counted as it was written.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz_check.hpp"
#include "recording_writer.hpp"
#include "split_input.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/replies/usage.hpp"

using namespace zemtra;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "prompt_tokens":(\d+)|"completion_tokens":(\d+), tried at each position from the left,
// a match resuming the search after its digits; a number beyond int64 adds nothing.
std::int64_t patternSum(std::string_view bytes) {
    if (bytes.find("\"usage\"") == std::string_view::npos) return 0;
    constexpr std::string_view kNames[] = {"\"prompt_tokens\":", "\"completion_tokens\":"};
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t digits = std::string_view::npos;
        for (std::string_view name : kNames) {
            const std::size_t at = i + name.size();
            if (bytes.substr(i).starts_with(name) && at < bytes.size() && isDigit(bytes[at])) digits = at;
        }
        if (digits == std::string_view::npos) {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool fits = true;
        for (i = digits; i < bytes.size() && isDigit(bytes[i]); ++i) {
            const unsigned digit = static_cast<unsigned>(bytes[i] - '0');
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fits = false;
            if (fits) value = value * 10 + digit;
        }
        if (fits) sum += value;  // the total wraps like the counter it feeds
    }
    return static_cast<std::int64_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput in = fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::check(scanUsage(in.whole) == patternSum(in.whole), "scanUsage disagrees with the pattern");

    fuzz::RecordingWriter client;
    TrafficStatistics statistics;
    UsageWriter writer(client, statistics);
    writer.writeHeader(200);
    std::uint64_t expected = 0;
    const auto totalBefore = static_cast<std::uint64_t>(statistics.counters.TotalTokens.load());
    for (std::string_view chunk : in.chunks) {
        expected += static_cast<std::uint64_t>(patternSum(chunk));
        fuzz::check(!writer.write(chunk), "a write failed although the client took it");
        fuzz::check(!writer.flush(), "a flush failed although the client took it");
    }
    const auto counted = static_cast<std::uint64_t>(statistics.counters.TotalTokens.load()) - totalBefore;
    fuzz::check(counted == expected, "TotalTokens did not grow by the usage of each write");
    fuzz::check(client.body == in.whole && client.flushes == static_cast<int>(in.chunks.size()),
                "the usage writer changed what reached the client");
    return 0;
}
