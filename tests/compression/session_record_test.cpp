#include "zemtraproxy/compression/session_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {
namespace {

json::Array parseList(std::string_view text) {
    json::Value value;
    EXPECT_FALSE(json::parse(text, value)) << text;
    return value.isArray() ? value.asArray() : json::Array{};
}

std::array<unsigned char, 32> digestOf(unsigned char seed) {
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(seed * 7 + i);
    return digest;
}

// A conversation served with a stable prefix after a summary: every part set, none at a default.
SessionState servedState() {
    SessionState state;
    state.sumText = "they fixed the \"parser\"\n\xE2\x80\x94 and <tests> & more";
    state.sumLen = 3;
    state.prefixHash = std::string(64, 'a');
    state.messageDigests = {{digestOf(1), std::nullopt}, {digestOf(2), digestOf(3)}, {digestOf(4), std::nullopt}};
    auto stretch = std::make_unique<StableStretch>();
    stretch->clientDigests = {digestOf(5), digestOf(6), digestOf(7), digestOf(8), digestOf(9)};
    // Numbers keep their text, members in any order, a string with escapes.
    stretch->forwarded = parseList(R"([{"role":"system","content":"s"},{"role":"user","content":"[Zemtra-proxy: x]"},)"
                                   R"({"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"n\":1.50}"}}]},)"
                                   R"({"tool_call_id":"c1","role":"tool","content":"out\u2028put","temperature":1e3}])");
    stretch->forwardedSizes = {40, 50, 120, 60};
    stretch->bodyClient = 3;
    stretch->bodyAt = 2;
    stretch->frozenEnd = 4;
    stretch->foldedEdits = {1, 2, 3, 4};
    stretch->bodyEdits = {{0, 0, 1, 0}, {5, 0, 0, 2}};
    stretch->personTurnsOnly = true;
    stretch->version = 18'000'000'000'000'000'000u;  // past the signed range
    state.stretch = std::move(stretch);
    return state;
}

TEST(SessionRecord, ReadsBackEveryPartAndTheForwardedBytes) {
    const SessionState state = servedState();
    const std::string bytes = encodeSessionState(state);
    SessionState read;
    ASSERT_FALSE(decodeSessionState(bytes, read));
    EXPECT_EQ(read.sumText, state.sumText);
    EXPECT_EQ(read.sumLen, state.sumLen);
    EXPECT_EQ(read.prefixHash, state.prefixHash);
    EXPECT_EQ(read.messageDigests, state.messageDigests);
    ASSERT_TRUE(read.stretch);
    const StableStretch& was = *state.stretch;
    const StableStretch& now = *read.stretch;
    EXPECT_EQ(now.clientDigests, was.clientDigests);
    EXPECT_EQ(now.forwardedSizes, was.forwardedSizes);
    EXPECT_EQ(now.bodyClient, was.bodyClient);
    EXPECT_EQ(now.bodyAt, was.bodyAt);
    EXPECT_EQ(now.frozenEnd, was.frozenEnd);
    EXPECT_TRUE(now.personTurnsOnly);
    EXPECT_EQ(now.version, was.version);
    EXPECT_EQ(now.foldedEdits.total(), was.foldedEdits.total());
    EXPECT_EQ(now.foldedEdits.cot, 4);
    ASSERT_EQ(now.bodyEdits.size(), 2u);
    EXPECT_EQ(now.bodyEdits[1].dedup, 5);
    EXPECT_EQ(now.bodyEdits[1].cot, 2);
    ASSERT_EQ(now.forwarded.size(), was.forwarded.size());
    for (std::size_t i = 0; i < was.forwarded.size(); ++i) {
        EXPECT_EQ(json::toCanonical(now.forwarded[i]), json::toCanonical(was.forwarded[i])) << i;
    }
    EXPECT_EQ(encodeSessionState(read), bytes) << "what a copy read it saves unchanged";

    SessionState plain;
    plain.sumText = "only a summary";
    plain.sumLen = 9;
    SessionState readPlain;
    ASSERT_FALSE(decodeSessionState(encodeSessionState(plain), readPlain));
    EXPECT_EQ(readPlain.sumText, "only a summary");
    EXPECT_FALSE(readPlain.stretch);
}

// A record that does not read whole leaves the copy's own state as it was.
TEST(SessionRecord, ARecordThatDoesNotReadWholeChangesNothing) {
    const std::string good = encodeSessionState(servedState());
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string bytes = good;
        const std::size_t at = bytes.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) bytes.replace(at, from.size(), to);
        return bytes;
    };
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "{\"form\":1,"},
        {"not an object", "[1]"},
        {"another form", replaced("\"form\":1", "\"form\":2")},
        {"a member missing", replaced("\"sumLen\":3,", "")},
        {"a negative count", replaced("\"sumLen\":3", "\"sumLen\":-3")},
        {"a count as text", replaced("\"sumLen\":3", "\"sumLen\":\"3\"")},
        {"a digest cut short", replaced("clientDigests\":\"23", "clientDigests\":\"")},
        {"a digest not hex", replaced("clientDigests\":\"23", "clientDigests\":\"zz")},
        {"sizes not one per forwarded message", replaced("[40,50,120,60]", "[40,50,120]")},
        {"body past the forwarded list", replaced("\"bodyAt\":2", "\"bodyAt\":9")},
        {"prune counts short", replaced("[1,2,3,4]", "[1,2,3]")},
        {"a flag of another kind", replaced("\"personTurnsOnly\":true", "\"personTurnsOnly\":1")},
        {"stretch of another kind", replaced("\"stretch\":{", "\"stretch\":7,\"x\":{")},
    };
    for (const Case& c : cases) {
        SessionState state;
        state.sumText = "own";
        state.sumLen = 2;
        EXPECT_TRUE(decodeSessionState(c.bytes, state)) << c.name;
        EXPECT_EQ(state.sumText, "own") << c.name;
        EXPECT_EQ(state.sumLen, 2) << c.name;
        EXPECT_FALSE(state.stretch) << c.name;
    }
}

}  // namespace
}  // namespace zemtra
