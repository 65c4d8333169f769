#include "zemtraproxy/compression/raw_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zemtraproxy/json/json.hpp"

namespace zemtra {
namespace {

std::optional<std::vector<std::string>> elements(const std::string& body, const std::string& name) {
    const std::optional<RawList> raw = findRawList(body, name);
    if (!raw) return std::nullopt;
    std::vector<std::string> out;
    for (const ByteSpan& span : raw->elements) out.push_back(body.substr(span.begin, span.end - span.begin));
    return out;
}

TEST(FindRawList, FindsTheElementsTheParserReads) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::vector<std::string>> elements;
    };
    const Case cases[] = {
        {"compact", R"({"input":[{"a":1},"x",2]})", {{R"({"a":1})", R"("x")", "2"}}},
        {"white space everywhere", " {\n \"input\" : [ {\"a\" : [1, 2]} ,\t\"y\" ] \n} ",
         {{R"({"a" : [1, 2]})", R"("y")"}}},
        {"brackets, braces and escaped quotes inside strings",
         R"({"input":["a]b}c,d","e\"]f\\",{"k":"{[\"}"}]})", {{R"("a]b}c,d")", R"("e\"]f\\")", R"({"k":"{[\"}"})"}}},
        {"the name inside another member's value is not the member",
         R"({"x":{"input":[1]},"y":"\"input\":[2]","input":[3]})", {{"3"}}},
        {"the last of a repeated member, as the parser keeps it", R"({"input":[1],"input":[2,3]})", {{"2", "3"}}},
        {"a repeated member whose last is not a list", R"({"input":[1],"input":"x"})", std::nullopt},
        {"runs of backslashes before quotes, odd and even", R"({"input":["\\\\\"x\\\\",1]})",
         {{R"("\\\\\"x\\\\")", "1"}}},
        {"a string that never ends", R"({"input":["abc\"]})", std::nullopt},
        {"empty list", R"({"input":[]})", std::vector<std::string>{}},
        {"nested lists and literals", R"({"input":[[1,[2]],true,null,-1.5e3]})", {{"[1,[2]]", "true", "null", "-1.5e3"}}},
        {"not a list", R"({"input":"text"})", std::nullopt},
        {"missing", R"({"messages":[1]})", std::nullopt},
        {"a member name written with escapes", R"({"in\u0070ut":[1],"input":[2]})", std::nullopt},
        {"not an object", R"([{"input":[1]}])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(elements(c.body, "input"), c.elements);
    }
}

TEST(SpliceList, ReplacesOnlyTheListsBytes) {
    const std::string body = "{\"model\": \"m\", \"input\": [ 1 , 2 ], \"tail\": true}";
    const std::optional<RawList> raw = findRawList(body, "input");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(spliceList(body, *raw, {"2", "{\"a\":3}"}), "{\"model\": \"m\", \"input\": [2,{\"a\":3}], \"tail\": true}");
    EXPECT_EQ(spliceList(body, *raw, {}), "{\"model\": \"m\", \"input\": [], \"tail\": true}");
    json::Value parsed;
    EXPECT_FALSE(json::parse(spliceList(body, *raw, {"2"}), parsed));
}

}  // namespace
}  // namespace zemtra
