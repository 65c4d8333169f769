/*
 * Compresses a whole text with a single deflate call into a buffer sized beforehand, and reports a
 * failed zlib step as a test failure instead of returning it.
 */
#include "support/zlib_encoding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zemtra::test {

std::string zlibEncoded(std::string_view plain, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case, so one Z_FINISH call can reach Z_STREAM_END.
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace zemtra::test
