// Where the probes send: trimmed upstream URLs, the order of chat paths, the proxy's
// loopback address and its per-upstream base.

#include <string>

#include <gtest/gtest.h>

#include "zemtraproxy/service/probe_results.hpp"
#include "zemtraproxy/service/probe_urls.hpp"

namespace zemtra {
namespace {

// The order is one trim of blanks, then the slashes, with no second round. "  / /  " becomes "/ /"
// and then "/ ", whose blank now ends the text and stays.
TEST(TrimUpstreamUrl, DropsBlanksThenEveryTrailingSlash) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"http://h:1", "http://h:1"},
        {"http://h:1/", "http://h:1"},
        {"  http://h:1//  ", "http://h:1"},
        {"\thttp://h:1/v1/\n", "http://h:1/v1"},
        {"http://h:1/ /", "http://h:1/ "},  // blanks go only at the ends, before the slashes
        {"///", ""},
        {"  / /  ", "/ "},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimUpstreamUrl(c.in), c.out) << '"' << c.in << '"';
}

// The versioned path leads when the URL has no path or its last segment is exactly v1, so
// "/api/v1" qualifies and "/v1x" does not. A URL that cannot be parsed is treated like one without
// a path.
TEST(ChatPathOrder, VersionedFirstUnlessThePathNamesAnotherRoot) {
    const std::string v1 = "/v1/chat/completions";
    const std::string bare = "/chat/completions";
    const struct {
        std::string url, first;
    } cases[] = {
        {"http://h:1", v1},
        {"http://h:1/v1", v1},
        {"http://h:1/api/v1", v1},
        {"http://h:1/api", bare},
        {"http://h:1/openai/v2", bare},
        {"http://h:1/v1x", bare},
        {"http://h:1?q=1", v1},  // the query is not the path
        {"http://[bad", v1},     // does not parse
    };
    for (const auto& c : cases) {
        const auto order = chatPathOrder(c.url);
        EXPECT_EQ(order[0], c.first) << c.url;
        // The two entries are always the same two paths; only their order changes.
        EXPECT_EQ(order[1], c.first == v1 ? bare : v1) << c.url;
    }
}

TEST(ProxyLoopbackAddr, UnspecifiedHostBecomesLoopback) {
    const struct {
        std::string addr, out;
    } cases[] = {
        {"0.0.0.0:5100", "127.0.0.1:5100"},
        {":5100", "127.0.0.1:5100"},
        {"127.0.0.1:6000", "127.0.0.1:6000"},
        {"192.168.1.4:5100", "192.168.1.4:5100"},
        {"localhost:5100", "localhost:5100"},
        {"0.0.0.0", "0.0.0.0"},  // no colon: as it is
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyLoopbackAddr(c.addr), c.out) << c.addr;
}

TEST(ProxyBase, NameIsOnePercentEncodedSegment) {
    const struct {
        std::string name, base;
    } cases[] = {
        {"default", "http://127.0.0.1:5100/default"},
        {"my-model_2.b~", "http://127.0.0.1:5100/my-model_2.b~"},
        {"my model", "http://127.0.0.1:5100/my%20model"},
        {"a?b#c", "http://127.0.0.1:5100/a%3Fb%23c"},
        {"100%", "http://127.0.0.1:5100/100%25"},
        {"a/b", "http://127.0.0.1:5100/a%2Fb"},
        {"\u00fc", "http://127.0.0.1:5100/%C3%BC"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyBase("127.0.0.1:5100", c.name), c.base) << c.name;
}

TEST(ProbeResults, WrittenInFieldOrderAsCanonicalJson) {
    UpstreamTest listed;
    listed.OK = true;
    listed.Status = 200;
    listed.LatencyMs = 12;
    // Models keep the order they were given in; unlike map keys they are not sorted.
    listed.Models = {"b<", "a"};
    EXPECT_EQ(toJson(listed), R"({"ok":true,"status":200,"latencyMs":12,"models":["b\u003c","a"],"error":""})");
    EXPECT_EQ(toJson(UpstreamTest{.Error = "empty URL"}),
              R"({"ok":false,"status":0,"latencyMs":0,"models":[],"error":"empty URL"})");

    MessageTest message{.OK = false, .Reply = "", .Model = "m", .LatencyMs = 7, .Error = "HTTP 500: \xff&", .ViaProxy = true};
    EXPECT_EQ(toJson(message),
              R"({"ok":false,"reply":"","model":"m","latencyMs":7,"error":"HTTP 500: \ufffd\u0026","viaProxy":true})");
}

}  // namespace
}  // namespace zemtra
