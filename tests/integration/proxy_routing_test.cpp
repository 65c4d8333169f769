// Which upstream a request reaches, and with which request line.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/front/server.hpp"

namespace zemtra::test {
namespace {

class RoutingTest : public ProxyTest {
protected:
    MockUpstream& upstream(const std::string& name) { return name == "local" ? localUpstream : defaultUpstream; }
};

TEST_F(RoutingTest, HeaderOrFirstPathSegmentPicksTheUpstream) {
    struct Case {
        const char* what;
        Fields headers;
        std::string target;
        std::string upstream;
        std::string receivedTarget;
    };
    const std::vector<Case> cases = {
        {"segment naming an upstream", {}, "/local/v1/models", "local", "/v1/models"},
        {"segment with a trailing slash only", {}, "/local/", "local", "/"},
        {"name without a following slash", {}, "/local", "default", "/local"},
        {"longer segment", {}, "/localx/v1/models", "default", "/localx/v1/models"},
        {"root", {}, "/", "default", "/"},
        {"header", {{"X-Zemtra-Upstream", "local"}}, "/v1/models", "local", "/v1/models"},
        {"header wins, path kept whole", {{"X-Zemtra-Upstream", "local"}}, "/local/v1/models", "local",
         "/local/v1/models"},
        {"header to default keeps the path", {{"X-Zemtra-Upstream", "default"}}, "/local/v1/models", "default",
         "/local/v1/models"},
        {"header name in lower case", {{"x-zemtra-upstream", "local"}}, "/v1/models", "local", "/v1/models"},
        {"unknown name falls to the path", {{"X-Zemtra-Upstream", "nowhere"}}, "/local/v1/models", "local",
         "/v1/models"},
        {"names match with case", {{"X-Zemtra-Upstream", "Local"}}, "/v1/models", "default", "/v1/models"},
        {"empty header", {{"X-Zemtra-Upstream", ""}}, "/v1/models", "default", "/v1/models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t defaultBefore = defaultUpstream.requestCount();
        const std::size_t localBefore = localUpstream.requestCount();

        const HttpResponse reply = send({.method = "GET", .target = c.target, .headers = c.headers});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);

        MockUpstream& chosen = upstream(c.upstream);
        MockUpstream& other = upstream(c.upstream == "local" ? "default" : "local");
        EXPECT_EQ(other.requestCount(), (&other == &localUpstream ? localBefore : defaultBefore));
        const auto received = chosen.requests();
        ASSERT_EQ(received.size(), (&chosen == &localUpstream ? localBefore : defaultBefore) + 1);
        EXPECT_EQ(received.back().target, c.receivedTarget);
        EXPECT_EQ(received.back().header("X-Zemtra-Upstream"), std::nullopt);
    }
}

TEST_F(RoutingTest, ClientPathIsMappedOntoTheBasePath) {
    struct Case {
        std::string basePath;
        std::string target;
        std::string receivedTarget;
    };
    const std::vector<Case> cases = {
        {"", "/v1/chat/completions", "/v1/chat/completions"},
        {"", "/chat/completions", "/v1/chat/completions"},
        {"", "/models", "/v1/models"},
        {"", "/v1/v1/models", "/v1/models"},
        {"", "/other/x", "/other/x"},
        {"/", "/models", "/v1/models"},
        {"/", "/v1/embeddings", "/v1/embeddings"},
        {"/api", "/v1/chat/completions", "/api/chat/completions"},
        {"/api/", "/v1/models", "/api/models"},
        {"/api", "/v1", "/api"},
        {"/api", "/models", "/api/models"},
        {"/v1/", "/v1/chat/completions", "/v1/chat/completions"},
        {"/v1", "/v1/chat/completions", "/v1/v1/chat/completions"},
        {"/v1", "/chat/completions", "/v1/v1/chat/completions"},
        {"", "/v1/models?limit=5&q=a%20b", "/v1/models?limit=5&q=a%20b"},
        {"/api", "/v1/models?limit=5", "/api/models?limit=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("base \"" + c.basePath + "\", client " + c.target);
        proxy.setUpstreams({{"default", defaultUpstream.url(c.basePath)}});
        const std::size_t before = defaultUpstream.requestCount();

        const HttpResponse reply = send({.method = "GET", .target = c.target});
        ASSERT_TRUE(reply.ok()) << reply.error;

        const auto received = defaultUpstream.requests();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().method, "GET");
        EXPECT_EQ(received.back().target, c.receivedTarget);
    }
}

TEST_F(RoutingTest, UncleanPathIsRedirectedAndNotForwarded) {
    struct Case {
        std::string target;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"/v1//models?x=1", "/v1/models?x=1"},
        {"//local/v1/models", "/local/v1/models"},
        {"/v1/./models", "/v1/models"},
        {"/v1/x/../models/", "/v1/models/"},
    };
    const std::int64_t requestsBefore = proxy.server().Snapshot().Requests;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse reply = send({.method = "GET", .target = c.target});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 301);
        const std::string absolute = "http://127.0.0.1:" + std::to_string(proxy.port()) + c.location;
        const auto location = reply.header("Location").value_or("(none)");
        EXPECT_TRUE(location == c.location || location == absolute) << "Location: " << location;
    }
    EXPECT_EQ(proxy.server().Snapshot().Requests, requestsBefore);

    // Requests are handled in order, so once a clean one has arrived nothing earlier is on its way.
    ASSERT_TRUE(send({.method = "GET", .target = "/v1/models"}).ok());
    const auto received = defaultUpstream.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/v1/models");
    EXPECT_EQ(localUpstream.requestCount(), 0u);
}

TEST_F(RoutingTest, EachForwardedRequestLogsWhereItGoes) {
    proxy.setUpstreams({{"default", defaultUpstream.url()}, {"local", localUpstream.url("/api")}});
    const std::string defaultHost = "127.0.0.1:" + std::to_string(defaultUpstream.port());
    const std::string localHost = "127.0.0.1:" + std::to_string(localUpstream.port());
    struct Case {
        HttpRequest request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{.method = "POST",
          .target = "/v1/chat/completions",
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
         "POST /v1/chat/completions -> http://" + defaultHost + "/v1/chat/completions"},
        {{.method = "GET", .target = "/local/v1/models?x=1"}, "GET /local/v1/models -> http://" + localHost + "/api/models"},
        {{.method = "GET", .target = "/models", .headers = {{"X-Zemtra-Upstream", "local"}}},
         "GET /models -> http://" + localHost + "/api/models"},
        // An encoded line feed in the path stays inside its own line, escaped.
        {{.method = "GET", .target = "/v1/x%0a2026/01/01%2000:00:00%20forged%0d"},
         "GET /v1/x\\n2026/01/01 00:00:00 forged\\r -> http://" + defaultHost +
             "/v1/x\\n2026/01/01 00:00:00 forged\\r"},
    };
    const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(send(c.request).ok());
        int found = 0;
        for (const auto& line : proxy.logLines()) {
            std::smatch match;
            if (std::regex_match(line, match, stamped) && match[1] == c.message) ++found;
        }
        EXPECT_EQ(found, 1);
    }
    for (const auto& message : proxy.logMessages()) EXPECT_FALSE(message.starts_with("forged")) << message;
}

}  // namespace
}  // namespace zemtra::test
