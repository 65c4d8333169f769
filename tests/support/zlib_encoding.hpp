#pragma once
// Bodies encoded by zlib itself, as servers encode their replies.

#include <string>
#include <string_view>

namespace zemtra::test {

// `windowBits` picks the wrapping: 31 gzip, 15 deflate as HTTP names it (zlib's wrapping),
// -15 the bare deflate some servers send for it.
std::string zlibEncoded(std::string_view plain, int windowBits);

}  // namespace zemtra::test
