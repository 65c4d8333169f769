// The usage scanner of Responses and Messages replies over reply bytes written in input-chosen
// pieces: the tokens it reports add up to what it reports for the whole reply, however the
// writes split a member or a number, and the bytes reach the client as they came.
//
// Input: the split layout of split_input.hpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "recording_writer.hpp"
#include "split_input.hpp"
#include "zemtraproxy/replies/native_usage.hpp"

using namespace zemtra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput in = fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size));
    NativeUsageScanner whole;
    const std::int64_t expected = whole.scan(in.whole);
    fuzz::check(expected >= 0 && whole.total() == expected, "a whole reply's tokens are not its total");

    fuzz::RecordingWriter client;
    std::int64_t recorded = 0;
    NativeUsageWriter writer(client, [&](std::int64_t tokens) {
        fuzz::check(tokens > 0, "a write recorded no tokens or fewer than none");
        recorded += tokens;
    });
    writer.writeHeader(200);
    for (std::string_view chunk : in.chunks) {
        fuzz::check(!writer.write(chunk), "a write failed although the client took it");
        fuzz::check(!writer.flush(), "a flush failed although the client took it");
    }
    fuzz::check(recorded == expected, "the writes' tokens differ from the whole reply's");
    fuzz::check(client.body == in.whole, "the usage writer changed what reached the client");
    return 0;
}
