// Two clients whose conversations open alike (the same agent and task run twice, shared
// boilerplate) keep their own summaries when they differ in upstream, model or credential.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra::test {
namespace {

// Sends two clients' growing conversations through the proxy in turn and reads its log to check
// that each keeps one session of its own. The fixture gives both upstreams the same handler, so
// replies never depend on which one a request reaches. For each pair of clients, every reply must
// carry the compression header, and the log lines added meanwhile must name exactly two sessions,
// with no reset and no credential in them.
constexpr const char* kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";

// The same system prompt and first exchange, then turns of one client's own.
std::string conversation(const std::string& client, std::size_t size, const std::string& model) {
    // These three messages are the same for each client, so a key drawn from the opening alone
    // would put both clients in one session.
    std::vector<std::string> m = {R"({"role":"system","content":"You are an agent."})",
                                  R"({"role":"user","content":"Fix the failing test in src/parse.cpp."})",
                                  R"({"role":"assistant","content":"I will read src/parse.cpp first."})"};
    // Starts at index 3, so odd turns are the user's and roles keep alternating after the
    // assistant message at index 2. Size 13 ends on turn 12, an assistant one; size 14 adds user
    // turn 13.
    for (std::size_t i = m.size(); i < size; ++i) {
        const std::string n = std::to_string(i);
        m.push_back(i % 2 == 1 ? R"({"role":"user","content":"step )" + n + " of " + client + R"( go on"})"
                               : R"({"role":"assistant","content":"done )" + n + " for " + client + R"("})");
    }
    std::string body = R"({"model":")" + model + R"(","messages":[)";
    for (std::size_t i = 0; i < m.size(); ++i) body += (i ? "," : "") + m[i];
    return body + "]}";
}

class ConversationKeyTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        Config config = fixtureConfig();
        config.CompressThreshold = 40;
        config.CompressEvery = 3;
        proxy.server().Apply(config);
        const auto handler = [](const ReceivedRequest& request) {
            // Summary requests are told from forwarded ones by the first key of the body, so this
            // test must come before the general reply.
            if (request.body.starts_with(R"({"chat_template_kwargs":)"))
                return Reply::json(200, R"({"choices":[{"message":{"content":"S"}}]})");
            return Reply::json(200, kChatReply);
        };
        defaultUpstream.setHandler(handler);
        localUpstream.setHandler(handler);
    }
};

TEST_F(ConversationKeyTest, ClientsThatDifferInUpstreamModelOrCredentialKeepTheirOwnSummaries) {
    struct Client {
        std::string model = "m";
        Fields headers;
    };
    struct Case {
        const char* what;
        Client a;
        Client b;
    };
    const Case cases[] = {
        {"credential", {"m", {{"Authorization", "Bearer sk-secret-a"}}}, {"m", {{"Authorization", "Bearer sk-secret-b"}}}},
        {"API key", {"m", {{"x-api-key", "sk-secret-c"}}}, {"m", {{"x-api-key", "sk-secret-d"}}}},
        {"model", {"m1", {}}, {"m2", {}}},
        {"upstream", {"m", {}}, {"m", {{"X-Zemtra-Upstream", "local"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log runs on through all the cases; the mark keeps an earlier pair's sessions out of
        // this pair's count.
        const std::size_t logMark = proxy.logMessages().size();
        // Taking turns, each client's request uses the summary its own last one made.
        for (std::size_t size = 13; size <= 17; ++size) {
            for (const auto& [name, client] : {std::pair{"a", &c.a}, std::pair{"b", &c.b}}) {
                SCOPED_TRACE(std::string(name) + " at " + std::to_string(size));
                const HttpResponse reply =
                    send({.method = "POST", .target = "/v1/chat/completions", .headers = client->headers,
                          .body = conversation(std::string(c.what) + name, size, client->model)});
                ASSERT_TRUE(reply.ok()) << reply.error;
                ASSERT_EQ(reply.status, 200) << reply.body;
                EXPECT_TRUE(reply.header("X-Zemtra-Compressed").has_value());
            }
        }
        std::vector<std::string> keys;
        const auto lines = proxy.logMessages();
        for (std::size_t i = logMark; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("resetting"), std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].find("sk-secret"), std::string::npos) << lines[i];
            const std::string session = "[compress] session ";
            if (!lines[i].starts_with(session)) continue;
            // The key is what stands between the prefix and the first colon: "[compress] session
            // k1: ..." gives "k1". The prefix has no colon itself, so the search can start at the
            // line's beginning.
            const std::string key = lines[i].substr(session.size(), lines[i].find(':') - session.size());
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
        // One key would mean the clients share a session; three or more, that a client's key
        // changed as its conversation grew.
        EXPECT_EQ(keys.size(), 2u);
    }
}

}  // namespace
}  // namespace zemtra::test
