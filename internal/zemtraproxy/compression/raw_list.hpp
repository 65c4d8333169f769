#pragma once
// Where a top-level list member and its elements stand in a body's bytes, so that a rewritten
// body can keep the client's bytes for every element it leaves alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemtra {

struct ByteSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct RawList {
    ByteSpan list;                  // from '[' to after ']'
    std::vector<ByteSpan> elements;  // each element's value, without the white space around it
};

// The last member `name` of the body's top-level object, when it is a list. The body must be
// JSON the parser accepted; anything else gives nothing.
std::optional<RawList> findRawList(std::string_view body, std::string_view name);

// The body with the list's bytes replaced by `elements` written as a compact list.
std::string spliceList(std::string_view body, const RawList& at, const std::vector<std::string_view>& elements);

}  // namespace zemtra
