/*
 * Parses JSON text into Value trees, writes them back in canonical form, edits objects and decodes
 * records, comparing exact bytes and messages at each step. Most tables hold text and the expected
 * result: text goes through parse into a Value, then either through the canonical writer or
 * through a RecordDecoder into plain fields. An Error that converts to true means failure, and a
 * failed parse must leave its output as it was. The tests share helpers and tables but no changing
 * state, so they can run in any order.
 */
#include "zemtraproxy/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace zemtra::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller gets a null Value and the test goes on, already marked as
// failed.
Value parsed(std::string_view text) {
    Value v;
    Error err = parse(text, v);
    EXPECT_FALSE(err) << "input: " << text << " error: " << err.message();
    return v;
}

// Repeats open, then inner, then close: depth 2 with "[", "]" and "0" gives "[[0]]". With a
// bracket pair, inner adds a level only if it is a container itself.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTrip {
    const char* input;
    const char* canonical;
};
// gtest finds this through the argument's namespace and shows the input in its messages instead of
// the struct's raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.input; }

class CanonicalRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The expected text is a C string whose size ends at the first zero byte, so a case with a raw
// zero in its output would need another type.
TEST_P(CanonicalRoundTrip, ParseThenWrite) {
    EXPECT_EQ(toCanonical(parsed(GetParam().input)), GetParam().canonical);
    // The size used for token estimates must be the size of the bytes written.
    EXPECT_EQ(canonicalSize(parsed(GetParam().input)), std::string_view(GetParam().canonical).size());
}

INSTANTIATE_TEST_SUITE_P(
    Json, CanonicalRoundTrip,
    ::testing::Values(
        // Numbers keep their text exactly.
        RoundTrip{"-0", "-0"}, RoundTrip{"1.50", "1.50"}, RoundTrip{"1E+2", "1E+2"},
        RoundTrip{"1e-7", "1e-7"}, RoundTrip{"0.0000000000000000000001", "0.0000000000000000000001"},
        RoundTrip{"18446744073709551616", "18446744073709551616"},
        RoundTrip{"-9223372036854775809", "-9223372036854775809"},
        RoundTrip{"[1.0,2.50e10,-3E-0]", "[1.0,2.50e10,-3E-0]"},
        // Literals and white space.
        RoundTrip{" \t\r\n true \n", "true"}, RoundTrip{"false", "false"}, RoundTrip{"null", "null"},
        RoundTrip{"[ 1 , [ ] , { } , \"\" ]", "[1,[],{},\"\"]"},
        RoundTrip{"{ \"b\" : [ null , true ] , \"a\" : { \"y\" : 1 , \"x\" : 2 } }",
                  "{\"a\":{\"x\":2,\"y\":1},\"b\":[null,true]}"},
        // String escapes are decoded on reading and written in the canonical form.
        RoundTrip{R"("\u00e9\/\"\\")", "\"\xC3\xA9/\\\"\\\\\""},
        RoundTrip{R"("\u0041\u000A\u001f\u007f")", "\"A\\n\\u001f\x7F\""},
        RoundTrip{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        RoundTrip{R"("\u2028<&>")", "\"\\u2028\\u003c\\u0026\\u003e\""},
        // Invalid UTF-8 is accepted on reading and replaced on writing.
        RoundTrip{"\"a\xFF" "b\"", "\"a\\ufffdb\""},
        RoundTrip{"{\"\xC0\":\"\xE2\x82\"}", "{\"\\ufffd\":\"\\ufffd\\ufffd\"}"},
        // A lone UTF-16 surrogate escape (a string cut inside an emoji) reads as U+FFFD.
        RoundTrip{R"("\ud800")", "\"\xEF\xBF\xBD\""},
        RoundTrip{R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
        RoundTrip{R"("cut \ud83d")", "\"cut \xEF\xBF\xBD\""},
        RoundTrip{R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
        RoundTrip{R"("\ud83dx\ude00")", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
        RoundTrip{R"("\uD83D\u0041")", "\"\xEF\xBF\xBD" "A\""},
        RoundTrip{R"({"\udfff":"\\ud800","k":"\ud800"})", "{\"k\":\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\":\"\\\\ud800\"}"},
        // Exponents beyond 32 bits keep their text, also next to a mended string.
        RoundTrip{"1e99999999999", "1e99999999999"},
        RoundTrip{"[1E+2147483648,-2.5e-99999999999,0.1e2147483647]", "[1E+2147483648,-2.5e-99999999999,0.1e2147483647]"},
        RoundTrip{R"(["\ud800",1e5,"1e99999999999",7E-099999999999])", "[\"\xEF\xBF\xBD\",1e5,\"1e99999999999\",7E-099999999999]"}));

// Writing must append and not clear the buffer, so that a caller can put a prefix in front. A
// default Value is written as null.
TEST(JsonWriter, AppendsToExistingOutput) {
    std::string out = "data: ";
    writeCanonical(parsed(R"({"b":[1,"x"],"a":{}})"), out);
    writeCanonical(Value(), out);
    EXPECT_EQ(out, R"(data: {"a":{},"b":[1,"x"]}null)");
}

// Numbers are held as text, so a value far beyond any integer or floating type still comes back
// digit for digit.
TEST(JsonNumbers, TenThousandDigitIntegerKeepsItsText) {
    std::string digits = "9" + std::string(9999, '1');
    const Value v = parsed("[" + digits + "]");
    ASSERT_TRUE(v.isArray());
    ASSERT_TRUE(v.asArray().at(0).isNumber());
    EXPECT_EQ(v.asArray()[0].asNumber().text, digits);
    EXPECT_EQ(toCanonical(v), "[" + digits + "]");
}

TEST(JsonNumbers, FromInt64) {
    EXPECT_EQ(toCanonical(Value::number(5100)), "5100");
    EXPECT_EQ(toCanonical(Value::number(-3)), "-3");
    // The smallest value has no positive counterpart in 64 bits, so a conversion that negates
    // first and then prints the digits would overflow here.
    EXPECT_EQ(Value::number(std::numeric_limits<std::int64_t>::min()).asNumber().text,
              "-9223372036854775808");
}

// ---------------------------------------------------------------------------
// String escaping

struct Escape {
    // A std::string and not a C string, because one case holds a zero byte.
    std::string input;
    std::string expected;  // with the surrounding quotes
};
// PrintToString escapes control and non-ASCII bytes, which would garble the test log if written
// raw.
void PrintTo(const Escape& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class CanonicalString : public ::testing::TestWithParam<Escape> {};

// The prefix shows that writeString appends to what is already there and adds the quotes itself.
TEST_P(CanonicalString, WritesExactBytes) {
    std::string out = "prefix:";
    writeString(GetParam().input, out);
    EXPECT_EQ(out, "prefix:" + GetParam().expected);
    // The same bytes come out of a string inside a tree.
    EXPECT_EQ(toCanonical(Value(GetParam().input)), GetParam().expected);
    // The size has to count escapes, not input bytes: "<a & b>" is 7 bytes long but takes 24, with
    // three six-byte escapes, four plain characters and two quotes.
    EXPECT_EQ(canonicalSize(Value(GetParam().input)), GetParam().expected.size());
}

TEST_P(CanonicalString, SameBytesAtAnyOffsetInLongerText) {
    // Plain text is skipped in word-sized steps; the case must come out the same wherever
    // it falls relative to those steps.
    const std::string inner = GetParam().expected.substr(1, GetParam().expected.size() - 2);
    // Offsets 0 to 16 put the case at each place within two eight-byte words. The padding always
    // adds up to 17, so at least one y follows; it is no continuation byte and cannot complete a
    // truncated sequence.
    for (std::size_t pad = 0; pad <= 16; ++pad) {
        const std::string before(pad, 'x');
        const std::string after(17 - pad, 'y');
        std::string out;
        writeString(before + GetParam().input + after, out);
        EXPECT_EQ(out, "\"" + before + inner + after + "\"") << "pad " << pad;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Json, CanonicalString,
    ::testing::Values(
        Escape{"", R"("")"}, Escape{"plain text 123", R"("plain text 123")"},
        Escape{"a\"b\\c", R"("a\"b\\c")"},
        Escape{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        Escape{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        Escape{"\x0b\x1b", R"("\u000b\u001b")"},
        Escape{"<a & b>", R"("\u003ca \u0026 b\u003e")"},
        Escape{"\x7F", "\"\x7F\""},
        Escape{"/'", "\"/'\""},
        // Valid multi-byte sequences stay as they are, including U+FFFD itself.
        Escape{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
               "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF\""},
        Escape{"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
        // One \ufffd per byte that does not start a valid sequence.
        Escape{"a\x80" "b", R"("a\ufffdb")"},                              // lone continuation
        Escape{"\xE2\x82" "A", R"("\ufffd\ufffdA")"},                      // truncated 3-byte
        Escape{"\xE2\x82", R"("\ufffd\ufffd")"},                           // truncated at the end
        Escape{"\xC0\xAF", R"("\ufffd\ufffd")"},                           // overlong '/'
        Escape{"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},                 // overlong 3-byte
        Escape{"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},       // overlong 4-byte
        Escape{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                 // encoded surrogate
        Escape{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},       // above U+10FFFF
        Escape{"\xF5\xFF", R"("\ufffd\ufffd")"},
        Escape{"\xC3" "\xC3\xA9", "\"\\ufffd\xC3\xA9\""},                   // bad byte, then valid
        Escape{"\xE2\x80<", R"("\ufffd\ufffd\u003c")"}));

// ---------------------------------------------------------------------------
// Objects

TEST(JsonObject, RepeatedNameKeepsTheLastValue) {
    // The name a comes three times at the top and x twice inside c, so the rule is checked at both
    // levels.
    const Value v = parsed(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]},"a":4})");
    EXPECT_EQ(toCanonical(v), R"({"a":4,"b":2,"c":{"x":[2]}})");
    // Three members, not five: replaced values must be gone from the tree and not just skipped by
    // the writer.
    EXPECT_EQ(v.asObject().size(), 3u);
}

TEST(JsonObject, MembersSortedByBytes) {
    // The order is by unsigned byte, with a prefix before the longer name: the empty name, B
    // (0x42), a (0x61), a with a zero byte, ab, and last 0xC3. Compared as signed chars, 0xC3
    // would be negative and move ahead of B.
    const Value v = parsed("{\"\xC3\xA9\":1,\"a\":2,\"B\":3,\"\":4,\"ab\":5,\"a\\u0000\":6}");
    EXPECT_EQ(toCanonical(v), "{\"\":4,\"B\":3,\"a\":2,\"a\\u0000\":6,\"ab\":5,\"\xC3\xA9\":1}");
}

// The three m members must keep their order while being sorted, since the last one wins. A sort
// that is not stable could leave "first" or "second" in place.
TEST(JsonObject, FromUnsortedIsStableAndKeepsLastDuplicate) {
    std::vector<Object::Member> members;
    members.emplace_back("z", Value(1 == 1));
    members.emplace_back("m", Value("first"));
    members.emplace_back("a", Value());
    members.emplace_back("m", Value("second"));
    members.emplace_back("m", Value("third"));
    const Object o = Object::fromUnsorted(std::move(members));
    EXPECT_EQ(toCanonical(Value(o)), R"({"a":null,"m":"third","z":true})");
}

// Names are set out of order and a is set twice, so set has to insert at the sorted place and
// replace an existing value instead of adding a second member.
TEST(JsonObject, SetFindErase) {
    Object o;
    o.set("b", Value::number(2));
    o.set("a", Value("x"));
    o.set("c", Value());
    o.set("a", Value("y"));
    EXPECT_EQ(toCanonical(Value(o)), R"({"a":"y","b":2,"c":null})");

    // An assertion and not an expectation, because the next line follows the pointer.
    ASSERT_NE(o.find("a"), nullptr);
    EXPECT_EQ(o.find("a")->asString(), "y");
    EXPECT_EQ(o.find("d"), nullptr);
    // Names are compared exactly, so the upper-case A is not the member a.
    EXPECT_EQ(o.find("A"), nullptr);

    // The result tells whether a member was removed, so the second call on the same name gives
    // false and changes nothing.
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    EXPECT_EQ(toCanonical(Value(o)), R"({"a":"y","c":null})");

    const Value v(o);
    // A member whose value is null is still found; only a missing name gives a null pointer.
    ASSERT_NE(v.find("c"), nullptr);
    EXPECT_TRUE(v.find("c")->isNull());
    // Asking a value that is not an object is allowed and finds nothing.
    EXPECT_EQ(Value("text").find("a"), nullptr);
}

TEST(JsonObject, EqualityComparesMembers) {
    EXPECT_EQ(parsed(R"({"a":[1,{"b":null}]})"), parsed(R"({ "a" : [ 1 , { "b" : null } ] })"));
    // Numbers are equal only if their text is, so 1 and 1.0 differ although they are the same
    // amount.
    EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1.0})"));
    EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"b":1})"));
}

// ---------------------------------------------------------------------------
// Nesting limit

TEST(JsonDepth, TenThousandLevelsOfListsRoundTrip) {
    // The limit itself is still accepted. The 0 in the middle is no container and adds no level.
    const std::string text = nested(kMaxDepth, "[", "]", "0");
    Value v;
    ASSERT_FALSE(parse(text, v));
    EXPECT_EQ(toCanonical(v), text);
    // v is destroyed at the end of the scope: that must not exhaust the stack either.
}

TEST(JsonDepth, TenThousandLevelsOfObjectsRoundTrip) {
    // The innermost {} is a level of its own, so one pair fewer around it reaches exactly the
    // limit.
    const std::string text = nested(kMaxDepth - 1, "{\"k\":", "}", "{}");
    Value v;
    ASSERT_FALSE(parse(text, v));
    EXPECT_EQ(toCanonical(v), text);
}

// The first depth is just one past the limit; the second is deep enough that a parser which
// recursed without checking would run out of stack before it could report anything.
TEST(JsonDepth, DeeperIsRejectedWithoutCrash) {
    for (std::size_t depth : {kMaxDepth + 1, std::size_t{1000000}}) {
        for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
            // The value set beforehand shows that a parse failing deep inside leaves no half-built
            // tree behind.
            Value v = Value("untouched");
            const Error err = parse(nested(depth, open, close, "1"), v);
            ASSERT_TRUE(err) << "depth " << depth << " " << open;
            EXPECT_NE(err.message().find("nesting"), std::string::npos) << err.message();
            EXPECT_EQ(v, Value("untouched"));
        }
    }
    // Unclosed deep input fails the same way.
    Value v;
    EXPECT_TRUE(parse(std::string(1000000, '['), v));
}

// ---------------------------------------------------------------------------
// Syntax errors

struct BadInput {
    // A std::string keeps the zero byte that one of the cases ends with.
    std::string input;
    // Only a part of the message, so that its exact wording can change without touching the table.
    const char* messagePart;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class JsonSyntaxError : public ::testing::TestWithParam<BadInput> {};

TEST_P(JsonSyntaxError, ReportsAndLeavesOutputAlone) {
    Value v = Value::number(7);
    const Error err = parse(GetParam().input, v);
    ASSERT_TRUE(err) << "accepted: " << GetParam().input;
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(GetParam().messagePart), std::string::npos) << err.message();
    EXPECT_EQ(v, Value::number(7));
}

// Positions count from 0 in the text as given: in "[1,2] x" the x is byte 6. The last case gives
// 11 although its six-byte escape shrinks to three bytes when mended, so mending must not shift
// positions. Input that stops too early and input with a wrong character have different messages:
// "tru" ends, "nul!" is a syntax error. In "01" the 0 is already a complete number and the 1 is
// left over.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonSyntaxError,
    ::testing::Values(
        BadInput{"", "empty"}, BadInput{" \n\t", "empty"},
        BadInput{"[1,2] x", "after the value at byte 6"}, BadInput{"{} {}", "after the value at byte 3"},
        BadInput{"1 2", "after the value"}, BadInput{std::string("0\0", 2), "after the value"},
        BadInput{"\"abc", "end of input"}, BadInput{"[1,2", "end of input"},
        BadInput{"{\"a\":", "end of input"}, BadInput{"tru", "end of input"},
        BadInput{"nul!", "syntax"}, BadInput{"True", "syntax"},
        BadInput{"[1,]", "syntax"}, BadInput{"{\"a\":1,}", "syntax"},
        BadInput{"{'a':1}", "syntax"}, BadInput{"// note\n1", "syntax"},
        BadInput{"[1 2]", "syntax"}, BadInput{"{\"a\" 1}", "syntax"}, BadInput{"{1:2}", "syntax"},
        BadInput{"01", "after the value"}, BadInput{"+1", "syntax"}, BadInput{".5", "syntax"},
        BadInput{"1.", "end of input"}, BadInput{"1.e5", "syntax"}, BadInput{"-", "end of input"},
        BadInput{"-x", "syntax"}, BadInput{"NaN", "syntax"},
        BadInput{"\"tab\there\"", "syntax"}, BadInput{R"("\x41")", "syntax"},
        BadInput{R"("\u12")", "hex"},
        // Mending a surrogate or an exponent does not make a broken text pass.
        BadInput{R"("\ud800)", "end of input"}, BadInput{R"(["\ud800",])", "syntax"},
        BadInput{"[1e99999999999,]", "syntax"}, BadInput{"1e", "end of input"},
        BadInput{R"(["\ud800"] 1e99999999999)", "after the value at byte 11"}));

TEST(JsonStrings, EscapesAndControlBytesAtAnyOffsetInLongerText) {
    // Strings are scanned sixteen and eight bytes at a time; what stops the scan must be
    // found wherever it falls relative to those steps, and bytes from 0x80 must not stop it.
    struct Case {
        std::string raw;      // between the quotes
        // Empty can serve as the mark for refusal because no accepted case decodes to an empty
        // string.
        std::string decoded;  // empty when the text must be refused
    };
    // Control bytes below 0x20 are refused when raw, while 0x7F and invalid UTF-8 are kept as they
    // are. The escapes in raw literals are still undecoded text, so R"(\n)" is a backslash and an
    // n, unlike the real line feed further down.
    const Case cases[] = {
        {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\n)", "\n"}, {R"(\u00e9)", "\xC3\xA9"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}, {R"(\ud83d)", "\xEF\xBF\xBD"},
        {"\xFF\x80", "\xFF\x80"}, {"\x7F", "\x7F"},
        {"\n", ""}, {std::string(1, '\0'), ""}, {"\x1F", ""},
    };
    for (const Case& c : cases) {
        // Offsets 0 to 17 go past one sixteen-byte step. At least 16 bytes follow the case, so it
        // is also met by the wide steps and not just by whatever handles a short rest.
        for (std::size_t pad = 0; pad <= 17; ++pad) {
            const std::string before(pad, 'x');
            const std::string after(33 - pad, 'y');
            Value v;
            const Error err = parse("\"" + before + c.raw + after + "\"", v);
            if (c.decoded.empty()) {
                EXPECT_TRUE(err) << ::testing::PrintToString(c.raw) << " pad " << pad;
            } else {
                ASSERT_FALSE(err) << ::testing::PrintToString(c.raw) << " pad " << pad << ": " << err.message();
                EXPECT_EQ(v, Value(before + c.decoded + after)) << ::testing::PrintToString(c.raw) << " pad " << pad;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Record decoding

struct Settings {
    // The initial values act as defaults: a member that is absent, null or of the wrong type must
    // leave them in place.
    std::string host = "0.0.0.0";
    std::int64_t port = 5100;
    // The optional tells "not set" apart from an explicit false.
    std::optional<bool> notify;
    std::optional<std::int64_t> threshold;
    std::map<std::string, std::string> upstreams{{"default", "http://127.0.0.1:8888"}};
};

Error decodeSettings(std::string_view text, Settings& s) {
    Value root;
    // Text that does not parse returns here, before a single field has been touched.
    if (Error err = parse(text, root)) return err;
    // Each call takes one member and carries on after an earlier failure, so the fields can be
    // partly filled when an error is returned. With several wrong members, the order of these
    // calls decides which one is reported.
    RecordDecoder d(root);
    d.text("host", s.host);
    d.integer("port", s.port);
    d.boolean("notify", s.notify);
    d.integer("compressThreshold", s.threshold);
    d.textMap("upstreams", s.upstreams);
    return d.error();
}

// The unknown member "other" is ignored without an error, and -5 is taken as it is, as the decoder
// checks the type and not the meaning. The map is merged: default is overwritten and local is
// added.
TEST(JsonRecord, TakesEveryMemberOfTheRightType) {
    Settings s;
    const Error err = decodeSettings(
        R"({"host":"127.0.0.1","port":8080,"notify":false,"compressThreshold":-5,
            "upstreams":{"local":"http://x:1","default":"http://y:2"},"other":[1]})",
        s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.notify, std::optional<bool>(false));
    EXPECT_EQ(s.threshold, std::optional<std::int64_t>(-5));
    EXPECT_EQ(s.upstreams, (std::map<std::string, std::string>{{"default", "http://y:2"},
                                                               {"local", "http://x:1"}}));
}

TEST(JsonRecord, NullAndAbsentLeaveFieldsAlone) {
    // The optionals are filled first, so that a null which cleared them would show.
    // compressThreshold is the absent member here; the other four are null.
    Settings s;
    s.notify = true;
    s.threshold = 9;
    const Error err = decodeSettings(
        R"({"host":null,"port":null,"notify":null,"upstreams":null})", s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 5100);
    EXPECT_EQ(s.notify, std::optional<bool>(true));
    EXPECT_EQ(s.threshold, std::optional<std::int64_t>(9));
    EXPECT_EQ(s.upstreams.size(), 1u);
}

// Nothing is converted: "8080" in quotes is no integer and 1 is no boolean. Both are wrong, but
// only port is reported, as it is decoded before notify.
TEST(JsonRecord, WrongTypeIsSkippedAndReportedWhileOthersAreTaken) {
    Settings s;
    const Error err = decodeSettings(
        R"({"port":"8080","host":"h","notify":1,"compressThreshold":10,"upstreams":{"a":"u"}})", s);
    ASSERT_TRUE(err);
    // Members are decoded in call order; the first error wins.
    EXPECT_EQ(err.message(), R"(json: cannot decode string into "port" (want integer))");
    EXPECT_EQ(s.port, 5100);
    EXPECT_EQ(s.host, "h");
    EXPECT_FALSE(s.notify.has_value());
    EXPECT_EQ(s.threshold, std::optional<std::int64_t>(10));
    EXPECT_EQ(s.upstreams.at("a"), "u");
}

// Each of the five members has the wrong type for its call. Two decoders on the same root give
// different errors, so the error belongs to the decoder and depends on its first failing call, not
// on the order in the document.
TEST(JsonRecord, FirstErrorWins) {
    Value root;
    ASSERT_FALSE(parse(R"({"s":1,"i":"x","b":[],"m":{"k":false},"o":true})", root));
    std::string text;
    std::int64_t integer = 0;
    std::optional<bool> flag;
    std::map<std::string, std::string> map;

    RecordDecoder textFirst(root);
    textFirst.text("s", text);
    textFirst.integer("i", integer);
    textFirst.boolean("b", flag);
    textFirst.textMap("m", map);
    textFirst.textMap("o", map);
    EXPECT_EQ(textFirst.error().message(), R"(json: cannot decode number 1 into "s" (want string))");

    RecordDecoder integerFirst(root);
    integerFirst.integer("i", integer);
    integerFirst.text("s", text);
    EXPECT_EQ(integerFirst.error().message(), R"(json: cannot decode string into "i" (want integer))");
}

// Each text has exactly one wrong member, so its message is the one reported whatever the call
// order. A number is quoted in the message with its text, other values only with their kind.
TEST(JsonRecord, WrongKindOfEachField) {
    struct Case {
        const char* json;
        const char* message;
    };
    for (const Case& c : {
             Case{R"({"host":5})", R"(json: cannot decode number 5 into "host" (want string))"},
             Case{R"({"notify":"yes"})", R"(json: cannot decode string into "notify" (want boolean))"},
             Case{R"({"upstreams":["a"]})", R"(json: cannot decode array into "upstreams" (want object))"},
             Case{R"({"port":{}})", R"(json: cannot decode object into "port" (want integer))"},
             Case{R"({"port":true})", R"(json: cannot decode boolean into "port" (want integer))"},
         }) {
        Settings s;
        const Error err = decodeSettings(c.json, s);
        ASSERT_TRUE(err) << c.json;
        EXPECT_EQ(err.message(), c.message);
    }
}

// The range is exactly that of a signed 64-bit integer: one step past either end is an error and
// is not clipped. 1.0 and 1e3 are whole amounts, yet refused, because a fraction or exponent in
// the text is enough to rule them out.
TEST(JsonRecord, IntegerEdgeCases) {
    struct Case {
        const char* number;
        std::optional<std::int64_t> expected;  // nullopt: a wrong-type error
    };
    const auto min = std::numeric_limits<std::int64_t>::min();
    const auto max = std::numeric_limits<std::int64_t>::max();
    for (const Case& c : {
             Case{"0", 0}, Case{"-0", 0}, Case{"-3", -3}, Case{"70000", 70000},
             Case{"9223372036854775807", max}, Case{"-9223372036854775808", min},
             Case{"9223372036854775808", std::nullopt}, Case{"-9223372036854775809", std::nullopt},
             Case{"123456789012345678901234567890", std::nullopt}, Case{"1.5", std::nullopt},
             Case{"1.0", std::nullopt}, Case{"1e3", std::nullopt}, Case{"1E+2", std::nullopt},
         }) {
        Value root;
        ASSERT_FALSE(parse(std::string(R"({"n":)") + c.number + "}", root)) << c.number;
        // 42 appears in no case, so finding it afterwards proves that the field was not written.
        std::int64_t plain = 42;
        std::optional<std::int64_t> optional;
        RecordDecoder d(root);
        d.integer("n", plain);
        // The same member is read once more into an optional. The error kept is that of the first
        // call, so a failure of this one shows only by the optional staying empty.
        d.integer("n", optional);
        if (c.expected) {
            EXPECT_FALSE(d.error()) << c.number << ": " << d.error().message();
            EXPECT_EQ(plain, *c.expected) << c.number;
            EXPECT_EQ(optional, c.expected) << c.number;
        } else {
            ASSERT_TRUE(d.error()) << c.number;
            EXPECT_EQ(d.error().message(),
                      std::string("json: cannot decode number ") + c.number + " into \"n\" (want integer)");
            EXPECT_EQ(plain, 42) << c.number;
            EXPECT_FALSE(optional.has_value()) << c.number;
        }
    }
}

// The map is merged into, not replaced: default is overwritten, keep stays, and the null adds
// nothing. Both n and o are wrong, but only n is reported, with its path "m.n", and z is still
// taken after them.
TEST(JsonRecord, TextMapTakesStringsSkipsNullsAndReportsOthers) {
    std::map<std::string, std::string> map{{"default", "builtin"}, {"keep", "k"}};
    Value root;
    ASSERT_FALSE(parse(R"({"m":{"default":"file","gone":null,"n":1,"local":"l","o":{},"z":"last"}})",
                       root));
    RecordDecoder d(root);
    d.textMap("m", map);
    ASSERT_TRUE(d.error());
    EXPECT_EQ(d.error().message(), R"(json: cannot decode number 1 into "m.n" (want string))");
    EXPECT_EQ(map, (std::map<std::string, std::string>{
                       {"default", "file"}, {"keep", "k"}, {"local", "l"}, {"z", "last"}}));
}

// A null root is an error too, unlike a null member, which is just passed over. The field calls
// that follow must neither crash nor change the defaults.
TEST(JsonRecord, RootThatIsNotAnObjectYieldsNothing) {
    for (const char* text : {"[]", "null", "\"host\"", "5100", "true"}) {
        Value root;
        ASSERT_FALSE(parse(text, root));
        Settings s;
        RecordDecoder d(root);
        d.text("host", s.host);
        d.integer("port", s.port);
        ASSERT_TRUE(d.error()) << text;
        EXPECT_NE(d.error().message().find("into a record"), std::string::npos) << d.error().message();
        EXPECT_EQ(s.host, "0.0.0.0");
        EXPECT_EQ(s.port, 5100);
    }
    Value root;
    ASSERT_FALSE(parse("[1]", root));
    // The error is there without a single field having been asked for, so the root's kind does not
    // need a field call to be noticed.
    EXPECT_EQ(RecordDecoder(root).error().message(), "json: cannot decode array into a record");
}

}  // namespace
}  // namespace zemtra::json
