// SHA-256 from the system's library (libcrypto, or BCrypt on Windows), against the published
// test vectors, whole and fed in pieces.

#include <string>

#include <gtest/gtest.h>

#include "zemtraproxy/base/sha256.hpp"

namespace zemtra {
namespace {

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores. The message is a std::string because one case is built at run time.
struct Vector {
    const char* label;
    std::string message;
    const char* digest;
};

// FIPS 180-2, appendix B, and the empty message.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one_block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256Test : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Test, WholeMessage) { EXPECT_EQ(hexOf(Sha256::of(GetParam().message)), GetParam().digest); }

TEST_P(Sha256Test, FedInPiecesOfEverySizeAcrossABlock) {
    const std::string& message = GetParam().message;
    // The sizes lie around SHA-256's 64-byte block: 63 leaves a block one byte short, 65 carries
    // one byte over, and 4096 is 64 blocks in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
        Sha256 sha;
        // substr shortens the last piece to what is left: 56 bytes in pieces of 63 are one update
        // of 56. The empty message skips the loop, so finish runs without an update.
        for (std::size_t at = 0; at < message.size(); at += piece) sha.update(std::string_view(message).substr(at, piece));
        EXPECT_EQ(hexOf(sha.finish()), GetParam().digest) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Test, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zemtra
