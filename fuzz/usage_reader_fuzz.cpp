// The usage reader of the three formats over reply bytes written in input-chosen pieces, plain
// and gzip-encoded: the tokens the writes record add up to what the reader counts for the
// whole reply, however the writes split a member, a number, an event or the encoded stream,
// and the bytes reach the client as they came.
//
// Input: one byte whose value modulo 3 picks the format and whose bit 2 encodes the reply,
// then the split layout of split_input.hpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "fuzz_check.hpp"
#include "recording_writer.hpp"
#include "split_input.hpp"
#include "zemtraproxy/replies/usage.hpp"

using namespace zemtra;

namespace {

std::string gzip(std::string_view plain) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    fuzz::check(result == Z_STREAM_END, "gzip did not finish in one call");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes `pieces` through a usage writer; the tokens it records.
std::int64_t recorded(const UsageShape& shape, const std::vector<std::string_view>& pieces, bool encoded,
                      std::string_view sent) {
    fuzz::RecordingWriter client;
    std::int64_t sum = 0;
    UsageWriter writer(client, shape, [&](std::int64_t tokens) {
        fuzz::check(tokens > 0, "a write recorded no tokens or fewer than none");
        sum += tokens;
    });
    if (encoded) writer.header().set("Content-Encoding", "gzip");
    writer.writeHeader(200);
    for (std::string_view piece : pieces) {
        fuzz::check(!writer.write(piece), "a write failed although the client took it");
    }
    fuzz::check(client.body == sent, "the usage writer changed what reached the client");
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr const UsageShape* kShapes[] = {&kChatUsage, &kResponsesUsage, &kMessagesUsage};
    const UsageShape& shape = *kShapes[data[0] % 3];
    const bool encoded = (data[0] & 4) != 0;
    const fuzz::SplitInput in = fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    UsageReader whole(shape);
    const std::int64_t expected = whole.read(in.whole);
    fuzz::check(expected >= 0 && whole.total() == expected, "a whole reply's tokens are not its total");
    fuzz::check(recorded(shape, in.chunks, false, in.whole) == expected,
                "the writes' tokens differ from the whole reply's");
    if (!encoded) return 0;

    // The same reply gzip-encoded, cut where the plain one was, in proportion.
    const std::string packed = gzip(in.whole);
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    std::size_t plainEnd = 0;
    for (std::string_view chunk : in.chunks) {
        plainEnd += chunk.size();
        const std::size_t to = in.whole.empty() ? packed.size() : plainEnd * packed.size() / in.whole.size();
        pieces.push_back(std::string_view(packed).substr(from, to - from));
        from = to;
    }
    pieces.push_back(std::string_view(packed).substr(from));
    fuzz::check(recorded(shape, pieces, true, packed) == expected,
                "the encoded reply's tokens differ from the plain reply's");
    return 0;
}
