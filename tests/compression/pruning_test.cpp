/*
 * Checks how transformMessages shortens the older part of a chat history in place, and how
 * estTokens sizes a list from its canonical JSON. The pruning tests build messages with small
 * helpers or parse them from JSON text, load limits into the fixture's tuning_, run the transform,
 * then compare messages and counts. Together they pin an order of rules for a tool output:
 * duplicate first, then errored, then too long, with at most one applied. Reasoning members are
 * removed separately. A protected tail, and outputs that no later assistant message follows, must
 * come through unchanged.
 */
#include "zemtraproxy/compression/pruning.hpp"

#include <array>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/active_settings.hpp"
#include "zemtraproxy/compression/token_estimate.hpp"

namespace zemtra {

// Gives gtest a readable form for failed comparisons. It stands outside the unnamed namespace
// because gtest finds it by argument-dependent lookup, which would not see it in there.
void PrintTo(const PruneCounts& c, std::ostream* os) {
    *os << "{dedup " << c.dedup << ", err " << c.err << ", prune " << c.prune << ", cot " << c.cot
        << "}";
}
// EXPECT_EQ needs this to compare counts. A counter added to PruneCounts has to be added here and
// in PrintTo, or a wrong value in it would pass unnoticed.
bool operator==(const PruneCounts& a, const PruneCounts& b) {
    return a.dedup == b.dedup && a.err == b.err && a.prune == b.prune && a.cot == b.cot;
}

namespace {

// The marker texts are spelled out here, so a change to the wording the transform writes fails
// these tests. The same text is repeated inside the JSON tables of ListCases and must be kept in
// step.
const std::string kDuplicate = "[Zemtra: duplicate tool output pruned; identical later call kept]";
// Appended directly after the first 200 bytes of an errored output. The leading space and the
// ellipsis are part of the expected bytes.
const std::string kErroredSuffix = " \u2026[Zemtra: errored tool output truncated]";

// The tables fill this by position, as in {1, 6000, 1500, false}, so the order of the members
// matters. Members left out take the defaults given here: {1} means keepLast 1 with everything
// else as below.
struct Tuning {
    // Counts the protected messages before the last one, which is itself protected, so keepLast +
    // 1 messages are out of reach. With 6, a list of 7 is untouched and a list of 8 can change
    // only at index 0.
    std::int64_t keepLast = 6;
    // A strict limit in bytes: an output of exactly this size stays whole and one byte more is
    // cut.
    std::int64_t pruneAbove = 6000;
    // Bytes kept at each end of a cut output, so 1500 keeps up to 3000 bytes of the original plus
    // the notice and the ellipsis line.
    std::int64_t pruneKeep = 1500;
    bool stripReasoning = true;
};

// Each test sets the tuning it needs over the defaults.
class Pruning : public ::testing::Test {
protected:
    // Overwrites all four values on every call, so nothing carries over from the previous table
    // row. After a row that turns stripReasoning off, a row written as {1} turns it on again.
    void setTuning(const Tuning& t) {
        tuning_.keepLast = t.keepLast;
        tuning_.pruneAbove = t.pruneAbove;
        tuning_.pruneKeep = t.pruneKeep;
        tuning_.stripReasoning = t.stripReasoning;
    }

    // Starts from the settings of a default Config, so tuning values that setTuning does not touch
    // keep what the program would use. gtest builds a new fixture for each test, which keeps one
    // test's limits out of the next.
    TuningValues tuning_ = settingsFor(Config{})->tuning;
};

// Uses EXPECT rather than ASSERT because gtest's fatal checks can only return from void functions.
// Bad text is reported and yields an empty array, so the caller goes on without reading a value of
// the wrong type.
json::Array parseList(std::string_view text) {
    json::Value value;
    const Error error = json::parse(text, value);
    EXPECT_FALSE(error) << error.message() << " in " << text;
    EXPECT_TRUE(value.isArray()) << text;
    return value.isArray() ? std::move(value.asArray()) : json::Array{};
}

// Canonical text sorts members by name and drops spacing, so two lists compare equal whatever the
// order or layout of their source.
std::string canonical(const json::Array& list) { return json::toCanonical(json::Value(list)); }

// text followed by filler up to size bytes; the filler forms no error marker.
std::string sized(std::string_view text, std::size_t size) {
    // A text longer than size would be shortened by the resize, so callers pass texts that fit.
    std::string out(text);
    out.resize(size, 'x');
    return out;
}

// Nested calls build nested objects. Members of an initializer list are const, so each value is
// copied into the object even when the caller moved it in.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& [name, value] : members) o.set(name, value);
    return o;
}

// Arguments are passed as a string holding JSON, not as an object. That matters for duplicates,
// which are matched on this raw text together with the name.
json::Value call(const char* id, const char* name, const char* arguments) {
    json::Array calls{object({{"id", id}, {"function", object({{"name", name}, {"arguments", arguments}})}})};
    return object({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
}

// The id links the output to a call. Tests that look only at size or error markers use an id with
// no matching call, which rules out the duplicate rule.
json::Value toolOutput(const char* id, json::Value content) {
    return object({{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}});
}

json::Value user(const char* text) { return object({{"role", "user"}, {"content", text}}); }
// A reply after the outputs: the model has seen them, so they may leave the protected tail.
json::Value seen() { return object({{"role", "assistant"}, {"content", "seen"}}); }

// Needs a content member that exists and is a string. The returned reference points into the
// message, so it must not be used after that message is replaced.
const std::string& contentOf(const json::Value& message) { return message.find("content")->asString(); }

// Covers the rules that judge a single output by its own bytes. There is only one call in the
// list, so no row can be a duplicate.
TEST_F(Pruning, ToolOutputRules) {
    // Well under 200 bytes, so the padding alone decides which side of the errored limit a row
    // falls on.
    const std::string traceback = "Traceback (most recent call last):\n  File \"a.py\"";
    const std::string head6001 = sized("HEAD", 1500);
    // 1500 + 3001 + 1500 = 6001 bytes, one over the limit. The different fillers make a head or
    // tail cut at the wrong byte show up in the comparison.
    std::string output6001 = head6001 + std::string(3001, 'm') + sized("TAIL", 1500);
    // 400 + 1701 + 400 = 2501 bytes, one over a pruneAbove of 2500, with pruneKeep 400.
    std::string output2501 = sized("head", 400) + std::string(1701, 'm') + sized("tail", 400);

    struct Case {
        const char* name;
        std::string content;
        std::int64_t pruneAbove = 6000;
        std::int64_t pruneKeep = 1500;
        std::string want;  // empty: unchanged
        // Written by position as dedup, err, prune, cot. Rows that leave it out expect four zeros,
        // so an unchanged output must not be counted either.
        PruneCounts counts;
    };
    // Cuts the original bytes, not a lower-cased copy: letter case is folded only for the search
    // and the output keeps its own spelling.
    auto errored = [](const std::string& s) { return s.substr(0, 200) + kErroredSuffix; };
    // Pairs with the 200-byte row: the errored rule needs more than 200 bytes, since a shorter
    // output would lose nothing by being cut to 200.
    const std::string t201 = sized(traceback, 201);
    const std::string exit1 = sized("$ make test\n1 of 12 tests failed\nExit code 1\n", 300);
    // The marker is the word inside its double quotes, as a JSON value or key. There is no colon
    // straight after error here, so the "error:" marker cannot be what matches.
    const std::string quoted = sized(R"({"status": "error", "detail": "not found"})", 300);
    const std::string errorColon = sized("build failed: error: missing ';'", 300);
    const std::string exitedWith = sized("process exited with status 2", 300);
    // The marker may end a longer word: "exception:" is found inside "IllegalStateException:".
    const std::string exception = sized("java.lang.IllegalStateException: boom", 300);
    const std::string upperTraceback = sized("TRACEBACK (MOST RECENT CALL LAST)", 300);
    // U+0130 takes two bytes, C4 B0, while the letter it lowers to takes one. The search therefore
    // cannot assume that text and marker have equal byte lengths.
    const std::string dottedI = sized("EX\u0130T CODE 1", 300);     // U+0130 lowers to 'i'
    const std::string kelvin = sized("TRACEBAC\u212A follows", 300);  // U+212A lowers to 'k'
    // The C4 must be treated as a byte of its own. Skipping two bytes on seeing it would swallow
    // the T and miss the marker.
    const std::string strayLead = sized("\xC4Traceback", 300);       // C4 not followed by B0
    // The same trap with three bytes: after the incomplete E2 84, the search has to resume at the
    // T.
    const std::string cutKelvin = sized("\xE2\x84TRACEBACK", 300);   // E2 84 without AA
    // Both rules would apply, at 7000 bytes over a limit of 6000. The errored cut wins, leaving
    // 200 bytes and no tail.
    const std::string errored7000 = sized("error: disk full", 7000);
    // Holds a marker but is below the errored limit, so with pruneAbove 100 it falls through to
    // the long rule. With pruneKeep 10 the head is the nine letters of Traceback plus one filler
    // x.
    const std::string shortErrored = sized("Traceback", 150);

    // The near-miss characters share bytes with the real ones: U+202A is E2 80 AA against E2 84 AA
    // for the Kelvin sign, and U+0131 is C4 B1 against C4 B0. Comparing only some of the bytes
    // would make those rows fail.
    const Case cases[] = {
        {"200 bytes with Traceback stay whole", sized(traceback, 200)},
        {"201 bytes with Traceback", t201, 6000, 1500, errored(t201), {0, 1, 0, 0}},
        {"Exit code 1", exit1, 6000, 1500, errored(exit1), {0, 1, 0, 0}},
        {"no errors found holds no marker", sized("lint: no errors found", 300)},
        {"quoted \"error\"", quoted, 6000, 1500, errored(quoted), {0, 1, 0, 0}},
        {"error word without quotes or colon", sized("an error occurred; see errors.log", 300)},
        {"error:", errorColon, 6000, 1500, errored(errorColon), {0, 1, 0, 0}},
        {"exited with", exitedWith, 6000, 1500, errored(exitedWith), {0, 1, 0, 0}},
        {"exception:", exception, 6000, 1500, errored(exception), {0, 1, 0, 0}},
        {"upper-case TRACEBACK", upperTraceback, 6000, 1500, errored(upperTraceback), {0, 1, 0, 0}},
        {"EXIT CODE with U+0130", dottedI, 6000, 1500, errored(dottedI), {0, 1, 0, 0}},
        {"TRACEBACK with Kelvin sign", kelvin, 6000, 1500, errored(kelvin), {0, 1, 0, 0}},
        {"Cyrillic Ka does not lower to k", sized("TRACEBAC\u041A", 300)},
        {"U+202A is not the Kelvin sign", sized("TRACEBAC\u202A", 300)},
        {"dotless i does not lower to i", sized("ex\u0131t code 1", 300)},
        {"invalid lead byte before a marker", strayLead, 6000, 1500, errored(strayLead), {0, 1, 0, 0}},
        {"cut-off Kelvin sign before a marker", cutKelvin, 6000, 1500, errored(cutKelvin), {0, 1, 0, 0}},
        {"errored wins over long", errored7000, 6000, 1500, errored(errored7000), {0, 1, 0, 0}},
        {"errored but short goes on to the long rule", shortErrored, 100, 10,
         "[Zemtra: tool output pruned, was 150 chars]\nTracebackx\n\u2026\nxxxxxxxxxx", {0, 0, 1, 0}},
        {"exactly pruneAbove stays whole", sized("", 6000)},
        {"pruneAbove + 1", output6001, 6000, 1500,
         "[Zemtra: tool output pruned, was 6001 chars]\n" + head6001 + "\n\u2026\n" + sized("TAIL", 1500),
         {0, 0, 1, 0}},
        {"compact profile", output2501, 2500, 400,
         "[Zemtra: tool output pruned, was 2501 chars]\n" + sized("head", 400) + "\n\u2026\n" +
             sized("tail", 400),
         {0, 0, 1, 0}},
        {"empty output", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTuning({1, c.pruneAbove, c.pruneKeep, true});
        // With keepLast 1 the last two messages are protected, which leaves the output at index 1
        // open to edits. The seen() reply is needed too: without it the output would answer the
        // latest assistant message and be left alone.
        json::Array list{call("c1", "run", "{}"), toolOutput("c1", c.content), seen(), user("tail")};
        const json::Array before = list;

        const PruneCounts counts = transformMessages(list, tuning_);

        EXPECT_EQ(counts, c.counts);
        // Fatal, because the lines below index the list.
        ASSERT_EQ(list.size(), 4u);
        // The empty-output row also goes through the unchanged branch, where its content and the
        // expected text are both empty.
        EXPECT_EQ(contentOf(list[1]), c.want.empty() ? c.content : c.want);
        // Puts the original output back so that one comparison of whole lists covers every other
        // message and member.
        list[1] = before[1];
        EXPECT_EQ(list, before) << "only the tool output may change";
    }
}

// Covers rules that depend on the shape of the list: which calls are twins, where the tail begins,
// which roles count and what malformed entries do. Lists are written as JSON so that missing
// members and wrong types can be expressed.
TEST_F(Pruning, ListCases) {
    struct Case {
        const char* name;
        Tuning tuning;
        const char* input;
        const char* want;  // nullptr: unchanged
        PruneCounts counts;
    };
    // A twin has the same name and the same argument text. Only the later call matters, not its
    // output: it may sit in the tail, come from a user message or have no answer yet, and still
    // blanks the older output. A missing or non-string id, name or arguments reads as empty, so
    // the entry 5 and the call "e" share a key. Reasoning is counted per member: two in one
    // message and one in the next give cot 3.
    const Case cases[] = {
        {"older twins are blanked whatever their content; the last keeps its output",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"old"}]},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"b","content":null},
             {"role":"assistant","tool_calls":[{"id":"c","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"c"},
             {"role":"assistant","tool_calls":[{"id":"d","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"d","content":"fresh"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"a","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"b","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"assistant","tool_calls":[{"id":"c","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"c","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"assistant","tool_calls":[{"id":"d","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"d","content":"fresh"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         {3, 0, 0, 0}},
        {"arguments differing only in spacing are other calls",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"read","arguments":"{\"p\":1}"}}]},
             {"role":"tool","tool_call_id":"a","content":"one"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"read","arguments":"{\"p\": 1}"}}]},
             {"role":"tool","tool_call_id":"b","content":"two"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"name and arguments are kept apart in the key",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ab","arguments":"c"}}]},
             {"role":"tool","tool_call_id":"a","content":"one"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"a","arguments":"bc"}}]},
             {"role":"tool","tool_call_id":"b","content":"two"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"a twin in the tail blanks an older output; a duplicate in the tail stays",
         {3},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"old"},
             {"role":"user","content":"again"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"middle"},
             {"role":"assistant","tool_calls":[{"id":"c","function":{"name":"ls","arguments":"{}"}}]}])",
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"user","content":"again"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"middle"},
             {"role":"assistant","tool_calls":[{"id":"c","function":{"name":"ls","arguments":"{}"}}]}])",
         {1, 0, 0, 0}},
        {"outputs answering the latest assistant message are not seen yet: none is edited",
         {1},
         R"([{"role":"user","content":"read both"},
             {"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}},
                                               {"id":"b","function":{"name":"ls","arguments":"{}"}},
                                               {"id":"c","function":{"name":"cat","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"same"},
             {"role":"tool","tool_call_id":"b","content":"same"},
             {"role":"tool","tool_call_id":"c","content":"text"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"calls register from any role",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"old"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"x","tool_calls":[{"id":"b","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"user","content":"tail"}])",
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"x","tool_calls":[{"id":"b","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"user","content":"tail"}])",
         {1, 0, 0, 0}},
        {"an unregistered call id is never a duplicate",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"zzz","content":"old"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"ls","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"new"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"an id used again follows the call that used it last",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"assistant","tool_calls":[{"id":"a","function":{"name":"g","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"kept"},
             {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"f","arguments":"{}"}}]},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"a missing id and a missing call id are both the empty id",
         {1},
         R"([{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","content":"first"},
             {"role":"assistant","tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"x","content":"second"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         R"([{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"assistant","tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"x","content":"second"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         {1, 0, 0, 0}},
        {"malformed calls register as empty ones",
         {1},
         R"([{"role":"assistant","tool_calls":"not a list"},
             {"role":"assistant","tool_calls":[5, {"id":"e","function":"not an object"}]},
             {"role":"tool","tool_call_id":7,"content":"answer to the entry 5"},
             {"role":"tool","tool_call_id":"e","content":"answer to e"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         R"([{"role":"assistant","tool_calls":"not a list"},
             {"role":"assistant","tool_calls":[5, {"id":"e","function":"not an object"}]},
             {"role":"tool","tool_call_id":7,"content":"[Zemtra: duplicate tool output pruned; identical later call kept]"},
             {"role":"tool","tool_call_id":"e","content":"answer to e"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         {1, 0, 0, 0}},
        {"reasoning members are removed, null ones too",
         {1},
         R"([{"role":"assistant","content":"a","reasoning_content":"think","reasoning":"more",
              "tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"assistant","content":null,"reasoning":null},
             {"role":"assistant","content":"c","reasoning_content":"in the tail"},
             {"role":"user","content":"tail"}])",
         R"([{"role":"assistant","content":"a","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"assistant","content":null},
             {"role":"assistant","content":"c","reasoning_content":"in the tail"},
             {"role":"user","content":"tail"}])",
         {0, 0, 0, 3}},
        {"reasoning stays when stripping is off",
         {1, 6000, 1500, false},
         R"([{"role":"assistant","content":"a","reasoning_content":"think","reasoning":"more"},
             {"role":"assistant","content":null,"reasoning":null},
             {"role":"assistant","content":"c","reasoning_content":"in the tail"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"roles in another letter case match nothing",
         {1},
         R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"Tool","tool_call_id":"a","content":"old"},
             {"role":"ASSISTANT","reasoning":"r","tool_calls":[{"id":"b","function":{"name":"f","arguments":"{}"}}]},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"non-objects and non-string roles are skipped",
         {1},
         R"([5, "text", null, [{"role":"assistant","reasoning":"r"}],
             {"role":["assistant"],"reasoning":"r"},
             {"role":null,"reasoning":"r"},
             {"reasoning":"r","content":"no role"},
             {"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":{"tool":1},"tool_call_id":"","content":"x"},
             {"role":"assistant","content":"seen"},
             {"role":"user","content":"tail"}])",
         nullptr,
         {}},
        {"K + 1 messages stay untouched even when prunable",
         {6},
         R"([{"role":"assistant","reasoning":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"old"},
             {"role":"assistant","reasoning":"r","tool_calls":[{"id":"b","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"new"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"}])",
         nullptr,
         {}},
        {"K + 2 messages edit only the first",
         {6},
         R"([{"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"old"},
             {"role":"assistant","reasoning":"r","tool_calls":[{"id":"b","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"new"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"}])",
         R"([{"role":"assistant"},
             {"role":"assistant","reasoning":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"a","content":"old"},
             {"role":"assistant","reasoning":"r","tool_calls":[{"id":"b","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"b","content":"new"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"}])",
         {0, 0, 0, 1}},
        {"keepLast 0 leaves only the last message alone",
         {0},
         R"([{"role":"assistant","reasoning":"r"},
             {"role":"assistant","reasoning":"r"}])",
         R"([{"role":"assistant"},
             {"role":"assistant","reasoning":"r"}])",
         {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTuning(c.tuning);
        json::Array list = parseList(c.input);
        // The expected text takes the same path through parser and writer as the result, so the
        // layout of the raw strings has no effect.
        const std::string want = canonical(parseList(c.want != nullptr ? c.want : c.input));

        // A copy is needed because the transform edits the list in place, and the check below
        // compares each message with its earlier state.
        const json::Array original = list;
        std::vector<std::size_t> edited;
        // The third argument is optional and collects the indices of the messages that were
        // changed.
        const PruneCounts counts = transformMessages(list, tuning_, &edited);

        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(canonical(list), want);
        // The chat stage re-sizes only the messages reported as edited.
        std::vector<std::size_t> changed;
        // Works out the changed indices from the content alone. They come out ascending and
        // without repeats, so edited must be the same: a message that loses two reasoning members
        // is listed once.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (json::toCanonical(original[i]) != json::toCanonical(list[i])) changed.push_back(i);
        }
        // A missing index would leave a stale size for that message, while an extra one would
        // report an edit that did not happen.
        EXPECT_EQ(edited, changed);
    }
}

// Both outputs are errored and longer than 200 bytes. The first has a later twin and is blanked,
// counting only as dedup; the second is the last of its kind, so it escapes that rule and is then
// cut as errored.
TEST_F(Pruning, LastTwinIsJudgedByTheOtherRules) {
    setTuning({1, 6000, 1500, true});
    const std::string failure = sized("error: build failed", 300);
    json::Array list{call("a", "make", "{}"), toolOutput("a", failure), call("b", "make", "{}"),
                     toolOutput("b", failure),     seen(),               user("tail")};

    // One count for each output: had the first also counted as errored, err would be 2.
    EXPECT_EQ(transformMessages(list, tuning_), (PruneCounts{1, 1, 0, 0}));
    EXPECT_EQ(contentOf(list[1]), kDuplicate);
    EXPECT_EQ(contentOf(list[3]), failure.substr(0, 200) + kErroredSuffix);
}

// With a stable prefix, of identical calls with identical outputs the earliest copy stays, so
// history already sent is not rewritten; an output that differs from the last one is stale and
// goes as before. Rows: the outputs of four calls of one tool with the same arguments.
TEST_F(Pruning, KeepEarliestIdenticalOutput) {
    setTuning({1, 6000, 1500, true});
    // Differs from kDuplicate in pointing back to an earlier output, since under this rule the
    // surviving copy comes before the blanked one.
    const std::string kLater = "[Zemtra: duplicate tool output pruned; identical earlier output kept]";
    struct Case {
        const char* name;
        // Short values, far below the errored and long limits, so only the duplicate rule can
        // change them.
        std::array<const char*, 4> outputs;
        std::array<std::string, 3> want;  // the first three; the last is in the protected tail
    };
    const Case cases[] = {
        {"all identical", {"v1", "v1", "v1", "v1"}, {"v1", kLater, kLater}},
        {"changed once, then read again", {"v1", "v2", "v2", "v2"}, {kDuplicate, "v2", kLater}},
        {"changed at the last read", {"v1", "v1", "v1", "v2"}, {kDuplicate, kDuplicate, kDuplicate}},
        {"back to the first", {"v1", "v2", "v1", "v1"}, {"v1", kDuplicate, kLater}},
    };
    for (const Case& c : cases) {
        // Four pairs of call and output, then the user message: output i lands at index 2 * i + 1,
        // which gives 1, 3, 5 and 7. With keepLast 1 the tail is indices 7 and 8, and the last
        // assistant message at 6 follows the first three outputs, so no extra reply is needed.
        json::Array list;
        const char* ids[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            list.push_back(call(ids[i], "read", R"({"path":"x"})"));
            list.push_back(toolOutput(ids[i], c.outputs[i]));
        }
        list.push_back(user("tail"));
        // A null pointer asks for no list of edited messages. The rule is passed explicitly; the
        // other tests run with the default, which keeps only the last twin.
        transformMessages(list, tuning_, nullptr, DuplicateRule::KeepEarliestIdentical);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(contentOf(list[2 * i + 1]), c.want[i]) << c.name << ", output " << i;
        // The last output stays whole even when it repeats an earlier one, because it is in the
        // protected tail.
        EXPECT_EQ(contentOf(list[7]), c.outputs[3]) << c.name;
    }
}

// "exit code" and "exited with" report a status: a zero one is a success, whatever the
// agent's wording around it; any other marker still counts.
TEST_F(Pruning, ZeroExitStatusIsNoError) {
    // Brings every output past 200 bytes, where the errored rule starts to apply. It follows
    // directly after the row's text and contains no digit, so a trailing 0 still reads as a lone
    // zero.
    const std::string filler(300, 'o');  // no marker
    struct Case {
        const char* output;
        bool errored;
    };
    // Blanks, a colon or an equals sign may stand between the marker and the status, and "exited
    // with" may be followed by the word code. A zero clears only its own marker: the search goes
    // on, so "Exit code 0\nexit code 2" is still an error. A 0 followed by another digit, as in
    // 01, is not a zero status.
    const Case cases[] = {
        {"Process exited with code 0\nWall time: 0.4 seconds\nOutput:\n", false},
        {"Exit code: 0\n", false},
        {"exit code = 0\n", false},
        {"exit code\t0", false},
        {"EXITED WITH CODE:0", false},
        {"exited with 0 errors\n", false},
        {"ok\nExit code 0", false},  // the status ends the output
        {"exit code 1\n", true},
        {"Process exited with code 137\n", true},
        {"exit code 01\n", true},
        {"exit code -1\n", true},
        {"exit code 0x1\n", false},  // a lone 0, as read: followed by no digit
        {"exit code: \n0", true},  // a line break is no blank
        {"exit codes: 0", true},  // "code" then "s" is no status
        {"exit code", true},  // nothing after the marker
        {"Exit code 0\nerror: disk full\n", true},
        {"Traceback (most recent call last):\nExit code 0\n", true},
        {"Exit code 0\nexit code 2\n", true},
        {"Exit code 0 and exited with code 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Every output is between 300 and 6000 bytes. At 6000 a success stays whole; at 250 the
        // same text goes to the long rule, which shows that a zero status lifts only the errored
        // cut. Errored rows give the same result at both limits.
        for (const std::int64_t pruneAbove : {6000, 250}) {
            setTuning({1, pruneAbove, 20, true});
            const std::string output = c.output + filler;
            json::Array list{call("c1", "shell", "{}"), toolOutput("c1", output), seen(), user("tail")};

            const PruneCounts counts = transformMessages(list, tuning_);

            // Mirrors the order of the rules: the long cut is expected only when the errored one
            // did not apply.
            const bool longCut = !c.errored && pruneAbove < static_cast<std::int64_t>(output.size());
            EXPECT_EQ(counts.err, c.errored ? 1 : 0) << "pruneAbove " << pruneAbove;
            EXPECT_EQ(counts.prune, longCut ? 1 : 0) << "pruneAbove " << pruneAbove;
            if (c.errored)
                EXPECT_EQ(contentOf(list[1]), output.substr(0, 200) + kErroredSuffix);
            else if (longCut)
                EXPECT_TRUE(contentOf(list[1]).starts_with("[Zemtra: tool output pruned, was ")) << contentOf(list[1]);
            else
                EXPECT_EQ(contentOf(list[1]), output);
        }
    }
}

// The search reads eight bytes at a time; a marker must be found, and a near miss not, wherever
// it sits against those words and against the end of the output.
TEST_F(Pruning, MarkersAtEveryPosition) {
    // The long limit is far above the largest output here, so any change can only come from the
    // errored rule.
    setTuning({1, 1'000'000, 1500, true});
    struct Marker {
        std::string text;
        bool found;
    };
    // Rows with U+0130 or the Kelvin sign take more bytes than the letters they stand for, which
    // shifts the rest of the marker against the word boundaries. The zero-status rows must stay
    // unfound even when the 0 is the last byte.
    const Marker markers[] = {
        {"\"ERROR\"", true},         {"Error:", true},           {"EXIT CODE", true},
        {"EX\u0130T CODE", true},     {"exited with", true},      {"ex\u0130ted w\u0130th", true},
        {"exit code 0", false},       {"EX\u0130T CODE: 0", false}, {"exited with 0", false},
        {"TRACEBACK", true},          {"tracebac\u212A", true},   {"Exception:", true},
        {"\"errors\"", false},        {"error;", false},          {"exit_code", false},
        {"exited wit", false},        {"trace back", false},      {"exception", false},
    };
    for (const Marker& m : markers) {
        // 201 is the smallest size the errored rule looks at. 201 and 209 leave one byte over
        // after whole eight-byte words and 230 leaves six, so the remainder at the end is searched
        // with different lengths.
        for (std::size_t size : {201u, 209u, 230u}) {
            // The bound keeps the marker entirely inside the output, so the resize below only adds
            // filler and never cuts the marker.
            for (std::size_t at = 0; at + m.text.size() <= size; ++at) {
                std::string output(at, 'a');
                output += m.text;
                output.resize(size, 'a');
                // With keepLast 1 only index 0 can be edited. There is no assistant message at
                // all, and the output is still open to edits: the rule about unseen outputs needs
                // an assistant message to measure from.
                json::Array list{toolOutput("t", output), user("next"), user("tail")};

                const PruneCounts counts = transformMessages(list, tuning_);

                // Fatal, so a broken marker is reported once with its offset and size rather than
                // again for each position after it.
                ASSERT_EQ(counts.err, m.found ? 1 : 0) << m.text << " at " << at << " of " << size;
                // The whole output is searched, not just the part that is kept: a TRACEBACK at
                // offset 221 of 230 still cuts the output to its first 200 bytes, which then do
                // not show the marker.
                EXPECT_EQ(contentOf(list[0]), m.found ? output.substr(0, 200) + kErroredSuffix : output);
            }
        }
    }
}

// Cuts are in bytes: a character split by a cut stays as raw bytes and is written as U+FFFD.
TEST_F(Pruning, CutsInsideCharactersKeepRawBytes) {
    setTuning({1, 6000, 1500, true});
    const std::string euro = "\u20AC";  // E2 82 AC
    // The head ends after E2; the tail begins with 82 AC.
    const std::string longOutput = std::string(1499, 'a') + euro + std::string(2998, 'b') + euro +
                                   std::string(1498, 'c');
    // 1499 + 3 + 2998 + 3 + 1498 = 6001. The offsets in the checks below depend on this sum, so
    // the test stops if it is off.
    ASSERT_EQ(longOutput.size(), 6001u);
    // The two-byte é sits at bytes 199 and 200, so the cut after 200 bytes keeps C3 and drops A9.
    // The marker comes after the cut.
    const std::string erroredOutput = sized(std::string(199, 'e') + "\u00E9 exit code 1", 400);  // é = C3 A9

    json::Array list{toolOutput("l", longOutput), toolOutput("e", erroredOutput), user("next"),
                     user("tail")};
    EXPECT_EQ(transformMessages(list, tuning_), (PruneCounts{0, 1, 1, 0}));

    EXPECT_EQ(contentOf(list[0]), "[Zemtra: tool output pruned, was 6001 chars]\n" +
                                      std::string(1499, 'a') + "\xE2" + "\n\u2026\n" + "\x82\xAC" +
                                      std::string(1498, 'c'));
    EXPECT_EQ(json::toCanonical(*list[0].find("content")),
              "\"[Zemtra: tool output pruned, was 6001 chars]\\n" + std::string(1499, 'a') +
                  "\\ufffd\\n\u2026\\n\\ufffd\\ufffd" + std::string(1498, 'c') + "\"");
    const std::string erroredWritten = std::string(199, 'e') + "\\ufffd" + kErroredSuffix;
    EXPECT_EQ(json::toCanonical(*list[1].find("content")), '"' + erroredWritten + '"');
}

// The estimate is the byte length of the canonical list, brackets and commas included, divided by
// four and rounded down. The empty list is two bytes and so gives 0.
TEST(EstTokens, CanonicalBytesOverFour) {
    struct Case {
        const char* name;
        const char* list;
        std::int64_t tokens;
    };
    const Case cases[] = {
        {"empty list", "[]", 0},
        // [{"content":"hi","role":"user"}] is 32 bytes.
        {"one message", R"([{"role":"user","content":"hi"}])", 8},
        // Two of them and a comma: 63 bytes, rounded down.
        {"two messages", R"([{"role":"user","content":"hi"}, {"role":"user","content":"hi"}])", 15},
        // "<" is written as \u003c: 36 bytes.
        {"escapes count as written", R"([{"role":"user","content":"<"}])", 9},
    };
    for (const Case& c : cases) {
        const json::Array list = parseList(c.list);
        EXPECT_EQ(estTokens(list), c.tokens) << c.name;
    }
}

// Ties the estimate to the writer for input of mixed shape: invalid bytes, escaped characters, a
// number in exponent form, bare values, empty containers and nested calls. If the sizing and the
// writing treated one of these differently, the totals could drift apart.
TEST(EstTokens, MatchesTheCanonicalListOfAnyShape) {
    const json::Array list = parseList(
        "[{\"role\":\"tool\",\"content\":\"bad \xFF\xC3 bytes \\u2028 & <tags>\"},"
        " 1.50e3, null, true, \"text\", [[], {}],"
        " {\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}]");
    // Measured from the text actually written, so no byte count needs to be worked out by hand for
    // the escapes and replaced bytes.
    const std::int64_t bytes = static_cast<std::int64_t>(canonical(list).size());
    EXPECT_EQ(estTokens(list), bytes / 4);
    // A part of a list is sized as a list of its own, with its own brackets: 2 for them, 6 for
    // 1.50e3, 1 for the comma and 4 for null make 13. The number keeps its source spelling;
    // written as 1500 it would be two bytes shorter and give 2 instead of 3.
    EXPECT_EQ(estTokens(std::span<const json::Value>(list).subspan(1, 2)), 13 / 4);  // [1.50e3,null]
}

}  // namespace
}  // namespace zemtra
