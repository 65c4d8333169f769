/*
 * Runs a table of byte strings through utf8::decodeFront and checks the sequence found at the
 * front, by its length in bytes and its code point. Empty and ill-formed input must give size 0,
 * and bytes after the first sequence must not change the result.
 */
#include "zemtraproxy/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zemtra {
namespace {

TEST(Utf8, DecodeFront) {
    struct Case {
        const char* name;
        std::string bytes;
        char32_t code;
        std::size_t size;  // 0: no well-formed sequence
    };
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"ASCII, rest ignored", "ab", U'a', 1},
        {"two bytes", "\xC3\xA9x", U'\u00E9', 2},
        {"three bytes", "\xE2\x80\x94", U'\u2014', 3},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"largest code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"overlong two bytes", "\xC0\xAF", 0, 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
        {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"lone continuation byte", "\x80", 0, 0},
        {"cut short", "\xE2\x80", 0, 0},
        {"continuation missing", "\xE2\x28\xA1", 0, 0},
        {"lead byte out of range", "\xF8\x88\x80\x80\x80", 0, 0},
    };
    for (const Case& c : cases) {
        const utf8::Sequence got = utf8::decodeFront(c.bytes);
        EXPECT_EQ(got.size, c.size) << c.name;
        // For size 0 the code in the table is only a filler, so what decodeFront leaves there is
        // not checked.
        if (c.size != 0) {
            EXPECT_EQ(got.code, c.code) << c.name;
        }
    }
}

}  // namespace
}  // namespace zemtra
