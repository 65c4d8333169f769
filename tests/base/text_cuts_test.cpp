// White space trimming and the character cut of quoted reply bodies.

#include <string>

#include <gtest/gtest.h>

#include "zemtraproxy/base/text_cuts.hpp"

namespace zemtra {
namespace {

struct TrimCase {
    const char* label;
    std::string text;
    std::string trimmed;
};

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(std::string(trimSpace(GetParam().text)), GetParam().trimmed);
}

// U+0085 is white space only as its two bytes C2 85. A bare 85 in front and a bare C2 at the end
// therefore stop the trimming, and that text comes back whole, while blanks behind an invalid FF
// still go.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimSpaceTest,
    ::testing::Values(TrimCase{"empty", "", ""}, TrimCase{"blanks", " \t\r\n\v\f", ""},
                      TrimCase{"inner_kept", "  a b\tc  ", "a b\tc"},
                      TrimCase{"unicode_spaces", "\u00a0\u2003pong\u3000\u2028\u0085", "pong"},
                      TrimCase{"nbsp_alone", "\u00a0", ""},
                      // Lone continuation or lead bytes are never white space.
                      TrimCase{"invalid_bytes_stay", "\x85 x \xc2", "\x85 x \xc2"},
                      TrimCase{"space_after_invalid", "\xff  ", "\xff"},
                      TrimCase{"other_symbols_stay", "\u2014x\u2014", "\u2014x\u2014"}),
    [](const auto& info) { return std::string(info.param.label); });

// The count is in characters, not bytes: two four-byte symbols make a cut of 8 bytes for a count
// of 2. A count beyond the text gives the whole text.
struct CutCase {
    const char* label;
    std::string text;
    std::size_t count;
    std::string cut;
};

class LeadingCharactersTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LeadingCharactersTest, CountsCodePointsAndInvalidBytesAsOne) {
    EXPECT_EQ(std::string(leadingCharacters(GetParam().text, GetParam().count)), GetParam().cut);
}

// An ill-formed sequence uses up one count per byte: in E2 82 a b with a count of 3, E2 is one, 82
// is two and a is three. Some literals are split in two because a hex escape takes in every hex
// digit after it, so an a or b written directly behind would become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, LeadingCharactersTest,
    ::testing::Values(CutCase{"shorter_than_count", "abc", 5, "abc"}, CutCase{"ascii", "abcdef", 3, "abc"},
                      CutCase{"zero", "abc", 0, ""},
                      CutCase{"two_byte", "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
                      CutCase{"four_byte", "\U0001F600\U0001F600x", 2, "\U0001F600\U0001F600"},
                      CutCase{"invalid_each_one", "\xff\xfe\xfd" "abc", 4, "\xff\xfe\xfd" "a"},
                      // A truncated sequence is its bytes, one by one.
                      CutCase{"truncated_sequence", "\xe2\x82" "ab", 3, "\xe2\x82" "a"},
                      CutCase{"overlong_is_invalid", "\xc0\xaf" "x", 2, "\xc0\xaf"},
                      CutCase{"surrogate_is_invalid", "\xed\xa0\x80" "x", 3, "\xed\xa0\x80"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zemtra
