/*
 * Checks which header fields cross the proxy in each direction, and when a request asks to switch
 * protocols. The two forwarding tests compare the whole result as an ordered list of names and
 * values, so a field that is lost, added, moved or spelled differently fails them. Fields that
 * concern a single connection are dropped both ways, including those that Connection names, while
 * Content-Length is dropped from requests but kept in replies.
 */
#include <gtest/gtest.h>

#include "zemtraproxy/upstream/request_fields.hpp"

namespace zemtra {
namespace {

// Adds instead of setting, so a name given twice stays as two fields in the order written, which
// the cases with repeated fields rely on.
Headers make(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

// Plain pairs can be compared with the expected list directly, and GoogleTest can print them on a
// mismatch.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Headers& headers) {
    return {headers.begin(), headers.end()};
}

struct HeaderCase {
    const char* name;
    Headers client;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST(ForwardedFieldsTest, DropsHopByHopAndTransportFieldsAndAppendsForwardedFor) {
    const HeaderCase cases[] = {
        {"plain fields pass in order",
         make({{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}),
         {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Forwarded-For", "10.0.0.9"}}},
        {"fixed hop-by-hop list",
         make({{"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"}, {"Proxy-Authorization", "p"},
               {"Proxy-Authenticate", "p"}, {"Trailer", "X"}, {"Transfer-Encoding", "chunked"},
               {"Upgrade", "h2c"}, {"Accept", "*/*"}}),
         {{"Accept", "*/*"}, {"X-Forwarded-For", "10.0.0.9"}}},
        {"fields named by Connection, in any case",
         make({{"Connection", "keep-alive, X-Private"}, {"x-private", "secret"}, {"X-Kept", "1"}}),
         {{"X-Kept", "1"}, {"X-Forwarded-For", "10.0.0.9"}}},
        {"Te kept only as trailers",
         make({{"TE", "gzip, trailers"}}),
         {{"Te", "trailers"}, {"X-Forwarded-For", "10.0.0.9"}}},
        {"host, framing and Expect are each transport's own",
         make({{"host", "client.example"}, {"Content-Length", "12"}, {"EXPECT", "100-continue"}, {"X-Kept", "1"}}),
         {{"X-Kept", "1"}, {"X-Forwarded-For", "10.0.0.9"}}},
        {"Te without trailers dropped", make({{"Te", "gzip"}}), {{"X-Forwarded-For", "10.0.0.9"}}},
        {"earlier forwarders come first",
         make({{"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2, 3.3.3.3"}}),
         {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3, 10.0.0.9"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fieldsOf(forwardedFields(c.client, "10.0.0.9")), c.expected) << c.name;
    }
}

TEST(ClientReplyHeadersTest, DropsHopByHopOnly) {
    const Headers upstream = make({{"Content-Type", "text/event-stream"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"Connection", "keep-alive, X-Hop"},
                                   {"X-Hop", "1"},
                                   {"Content-Length", "12"},
                                   {"Set-Cookie", "a=1"},
                                   {"Set-Cookie", "b=2"}});
    // The Set-Cookie fields stay apart, because a cookie's value may itself hold a comma, as in an
    // Expires date, and a joined list could not be split again.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "text/event-stream"}, {"Content-Length", "12"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    EXPECT_EQ(fieldsOf(clientReplyHeaders(upstream)), expected);
}

TEST(WantsUpgradeTest, NeedsUpgradeFieldNamedByConnection) {
    // Both halves are needed: an Upgrade field, and the word upgrade in a Connection field. The
    // word counts in any case, within a list or in a second Connection field, but only whole, so
    // "upgraded" does not. The protocol named makes no difference here: h2c counts as websocket
    // does.
    const struct {
        Headers headers;
        bool expected;
    } cases[] = {
        {make({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}), true},
        {make({{"Connection", "keep-alive, upgrade"}, {"Upgrade", "websocket"}}), true},
        {make({{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "h2c"}}), true},
        {make({{"Upgrade", "websocket"}}), false},
        {make({{"Connection", "Upgrade"}}), false},
        {make({{"Connection", "upgraded"}, {"Upgrade", "websocket"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(wantsUpgrade(c.headers), c.expected);
}

}  // namespace
}  // namespace zemtra
