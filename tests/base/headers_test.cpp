/*
 * Checks a header list that keeps its fields in the order they were added, may hold several fields
 * of one name, and matches names without regard to ASCII case. A fixture fills the list with four
 * fields, two of them sharing a name in different case, and its tests read from or change that
 * list. After a change the whole list is compared, so a field that was lost, moved or left behind
 * shows.
 */
#include "zemtraproxy/base/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemtra {
namespace {

std::vector<Headers::Field> fields(const Headers& h) { return {h.begin(), h.end()}; }

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(equalsIgnoreCase("X-Zemtra-Upstream", "x-zemtra-UPSTREAM"));
    EXPECT_FALSE(equalsIgnoreCase("X-Zemtra-Upstream", "X-Zemtra-Upstrea"));
    EXPECT_FALSE(equalsIgnoreCase("a-b", "a_b"));
    // '@' and '`' sit one below 'A' and 'a'; '[' one above 'Z'.
    EXPECT_FALSE(equalsIgnoreCase("@", "`"));
    EXPECT_FALSE(equalsIgnoreCase("[", "{"));
    EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é stay distinct
}

class HeadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.add("Accept", "a");
        h.add("x-zemtra-upstream", "first");
        h.add("Content-Type", "c");
        h.add("X-ZEMTRA-UPSTREAM", "second");
    }
    Headers h;
};

TEST_F(HeadersTest, LookupIgnoresCaseAndKeepsOrder) {
    EXPECT_EQ(h.get("X-Zemtra-Upstream"), "first");
    EXPECT_EQ(h.values("X-Zemtra-Upstream"), (std::vector<std::string_view>{"first", "second"}));
    EXPECT_TRUE(h.has("content-type"));
    EXPECT_FALSE(h.has("Content-Length"));
    EXPECT_EQ(h.get("Content-Length"), "");
    EXPECT_TRUE(h.values("Content-Length").empty());
}

TEST_F(HeadersTest, RemoveDropsEveryFieldOfTheName) {
    h.remove("X-Zemtra-Upstream");
    EXPECT_EQ(fields(h), (std::vector<Headers::Field>{{"Accept", "a"}, {"Content-Type", "c"}}));
}

TEST_F(HeadersTest, SetReplacesEveryFieldInPlaceOfTheFirst) {
    h.set("X-Zemtra-Upstream", "only");
    EXPECT_EQ(fields(h), (std::vector<Headers::Field>{
                             {"Accept", "a"}, {"X-Zemtra-Upstream", "only"}, {"Content-Type", "c"}}));
    // A name not yet in the list is added: the three fields left above become four.
    h.set("Content-Length", "5");
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h.get("content-length"), "5");
}

}  // namespace
}  // namespace zemtra
