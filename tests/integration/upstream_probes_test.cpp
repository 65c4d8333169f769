// The upstream probes against the tests' mock upstream, straight and through the real proxy.

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/service/proxy_app.hpp"
#include "zemtraproxy/service/upstream_probes.hpp"

namespace zemtra::test {
namespace {

using namespace std::chrono_literals;

// The order matters: Models must keep it, and test messages go to the first entry, m1.
constexpr const char* kModels = R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})";
// The space before and the newline after "pong" make it visible whether the reply was trimmed.
constexpr const char* kPong = R"({"choices":[{"message":{"role":"assistant","content":" pong\n"}}]})";
// Compared byte for byte, so the sorted keys, the lack of spaces and "stream":false are all part
// of what is checked. The model is the first one in kModels.
constexpr const char* kExpectedBody =
    R"({"messages":[{"content":"Reply with exactly: pong","role":"user"}],"model":"m1","stream":false})";

// Answers by method and target; anything not scripted gets 404.
class ScriptedUpstream {
public:
    ScriptedUpstream() {
        mock.setHandler([this](const ReceivedRequest& request) {
            // The handler answers requests while the test's thread may be changing the script
            // through on(), so both take the lock. The reply is copied out before the lock is
            // released.
            std::lock_guard lock(mu_);
            // The key is the method, a space and the exact target, such as "GET /v1/models"; a
            // doubled slash or a wrong prefix therefore ends in the 404.
            const auto found = replies_.find(request.method + " " + request.target);
            return found != replies_.end() ? found->second : Reply::text(404, "404 page not found");
        });
    }
    void on(const std::string& method, const std::string& target, Reply reply) {
        std::lock_guard lock(mu_);
        // Replaces an earlier reply for the same key. Tests rely on this to change an answer
        // between two probes; a plain insert would keep the old one.
        replies_.insert_or_assign(method + " " + target, std::move(reply));
    }
    // The model list on /v1/models, the chat reply on the given path.
    void serveChat(const std::string& chatTarget = "/v1/chat/completions", Reply chat = Reply::json(200, kPong)) {
        // Sets the model list again as well, so a test that wants another list has to script it
        // after calling serveChat.
        on("GET", "/v1/models", Reply::json(200, kModels));
        on("POST", chatTarget, std::move(chat));
    }
    // Lists the requests from the mock's start, in recorded order and including those answered
    // with 404. Tests that probe several times take the count beforehand and index from there.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : mock.requests()) out.push_back(request.method + " " + request.target);
        return out;
    }

    // Public so that tests can read its requests or install their own handler. A handler set that
    // way takes the place of the script, and on() then has no effect.
    MockUpstream mock;

private:
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
};

class ProbeTest : public ::testing::Test {
protected:
    // Passes the fixture's server even for direct messages; viaProxy alone decides whether it has
    // to be running.
    MessageTest send(const std::string& name, const std::string& url, bool viaProxy = false) {
        return SendTestMessage(name, url, viaProxy, proxy.server());
    }

    ProxyUnderTest proxy;  // stopped unless a test starts it
    ScriptedUpstream upstream;
};

TEST_F(ProbeTest, TrimmedUrlsReachTheSameAddress) {
    upstream.on("GET", "/v1/models", Reply::json(200, kModels));
    const std::string bare = upstream.mock.url();
    // Covers a trailing slash, several slashes inside spaces, and a tab and newline around the
    // address. Whitespace has to go first, since the slashes are at the end only after that.
    for (const std::string& url : {bare, bare + "/", "  " + bare + "//  ", "\t" + bare + "\n"}) {
        const UpstreamTest result = TestUpstream(url);
        EXPECT_TRUE(result.OK) << url << ": " << result.Error;
        EXPECT_EQ(result.Status, 200);
        EXPECT_EQ(result.Models, (std::vector<std::string>{"m1", "m2"}));
        EXPECT_EQ(result.Error, "");
    }
    // One request per spelling, each with the same target. A slash left on the base would show
    // here as "//v1/models".
    EXPECT_EQ(upstream.targets(), std::vector<std::string>(4, "GET /v1/models"));
}

TEST_F(ProbeTest, NothingLeftAfterTrimmingIsNoUrl) {
    for (const std::string url : {"", "   ", "/", "//", " / "}) {
        // Compares with a record in which only Error is set, so OK, the status and the model list
        // must keep their defaults.
        EXPECT_EQ(TestUpstream(url), UpstreamTest{.Error = "empty URL"}) << '"' << url << '"';
        for (const bool viaProxy : {false, true}) {
            // The message names the upstream, and ViaProxy is passed back even though nothing was
            // sent.
            const MessageTest expected{.Error = "no URL configured for local", .ViaProxy = viaProxy};
            EXPECT_EQ(send("local", url, viaProxy), expected) << '"' << url << '"';
        }
    }
    EXPECT_EQ(upstream.mock.requestCount(), 0u);
}

TEST_F(ProbeTest, NotFoundOnTheVersionedPathThenTheBareOne) {
    // The second entry has no id. The ids are also out of alphabetical order, so a sorted list
    // would be noticed.
    upstream.on("GET", "/models", Reply::json(200, R"({"data":[{"id":"b"},{"object":"model"},{"id":"a"}]})")
                                      .pause(std::chrono::milliseconds(120)));
    // The pause comes after the head: the latency ends when the head arrives.
    upstream.on("GET", "/v1/models", Reply::text(404, "nope"));
    const UpstreamTest result = TestUpstream(upstream.mock.url());
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.Status, 200);
    // An entry without an id keeps its place as an empty string, and the server's order is
    // preserved.
    EXPECT_EQ(result.Models, (std::vector<std::string>{"b", "", "a"}));
    EXPECT_EQ(result.Error, "");
    EXPECT_LT(result.LatencyMs, 120);
    EXPECT_EQ(upstream.targets(), (std::vector<std::string>{"GET /v1/models", "GET /models"}));
}

TEST_F(ProbeTest, LatencyIsThatOfTheLastRequest) {
    upstream.mock.setHandler([](const ReceivedRequest& request) {
        // Only the first path is slow. Its 404 sends the probe on to "/models", which answers at
        // once.
        if (request.target == "/v1/models") std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return request.target == "/models" ? Reply::json(200, kModels) : Reply::text(404, "slow");
    });
    const UpstreamTest result = TestUpstream(upstream.mock.url());
    ASSERT_TRUE(result.OK) << result.Error;
    // Time spent on the first path must not be included. Test messages differ: their latency
    // covers both chat requests.
    EXPECT_LT(result.LatencyMs, 150);
}

TEST_F(ProbeTest, FailedRequestStopsAfterTheFirstPath) {
    const UpstreamTest refused = TestUpstream("http://127.0.0.1:" + std::to_string(freePort()));
    EXPECT_FALSE(refused.OK);
    // Status 0 stands for no HTTP reply at all.
    EXPECT_EQ(refused.Status, 0);
    EXPECT_FALSE(refused.Error.empty());
    EXPECT_TRUE(refused.Models.empty());

    // A connection dropped before any reply: a failed request, so "/models" is not tried.
    upstream.mock.setReply(Reply::rawBytes(""));
    const UpstreamTest dropped = TestUpstream(upstream.mock.url());
    EXPECT_FALSE(dropped.OK);
    EXPECT_EQ(dropped.Status, 0);
    EXPECT_FALSE(dropped.Error.empty());
    // The refused probe went to another port, so the single entry here comes from the dropped one.
    // A 404 would have led to "/models"; a failed connection does not.
    EXPECT_EQ(upstream.targets(), std::vector<std::string>{"GET /v1/models"});
}

TEST_F(ProbeTest, ModelListWithoutDataIsAnEmptyList) {
    // A null or missing "data" and even a bare null as the root count as an empty list, while
    // other wrong types are errors, as the next test shows.
    for (const std::string body : {R"({"data":null})", R"({"object":"list"})", R"({"data":[]})", "null"}) {
        upstream.on("GET", "/v1/models", Reply::json(200, body));
        const UpstreamTest listed = TestUpstream(upstream.mock.url());
        EXPECT_TRUE(listed.OK) << body << ": " << listed.Error;
        EXPECT_TRUE(listed.Models.empty()) << body;
        // Both searches must stop at the same position, so the "models" member is written as an
        // empty array and not as null.
        EXPECT_EQ(toJson(listed).find(R"("models":[])"), toJson(listed).find("\"models\"")) << body;

        const MessageTest message = send("local", upstream.mock.url());
        // With no model to name, the test message ends after the list, and its record holds
        // nothing but the error.
        EXPECT_EQ(message, MessageTest{.Error = "local lists no models"}) << body;
    }
}

TEST_F(ProbeTest, BadModelListsAreInvalidJsonFromTheirPath) {
    const std::vector<std::string> bodies = {
        "not json", "[1,2]", R"({"data":"m1"})", R"({"data":[1]})", R"({"data":[{"id":5}]})",
        // Past 1 MiB the body is cut, and what is left does not parse.
        R"({"data":[{"id":")" + std::string(kModelListCap, 'a') + R"("}]})",
    };
    for (const auto& body : bodies) {
        upstream.on("GET", "/v1/models", Reply::json(200, body));
        const UpstreamTest result = TestUpstream(upstream.mock.url());
        EXPECT_FALSE(result.OK);
        // The status is kept although the probe failed, because a 200 did arrive and only its body
        // was bad.
        EXPECT_EQ(result.Status, 200);
        EXPECT_TRUE(result.Models.empty());
        EXPECT_TRUE(result.Error.starts_with("invalid JSON from /v1/models: json: ")) << result.Error;
        // Holds for the body of over a megabyte too, so the message cannot be quoting it whole.
        EXPECT_LT(result.Error.size(), 300u);
    }
    // Stopped at the first path each time.
    EXPECT_EQ(upstream.targets(), std::vector<std::string>(bodies.size(), "GET /v1/models"));
}

TEST_F(ProbeTest, NeitherPathAnswers200) {
    // A 500 leads on to the second path just as a 404 does, and the error then comes from the
    // second answer.
    upstream.on("GET", "/v1/models", Reply::text(500, "first"));
    upstream.on("GET", "/models", Reply::text(503, std::string(150, 'x') + std::string(100, '\xff') + "tail"));
    const UpstreamTest result = TestUpstream(upstream.mock.url());
    EXPECT_FALSE(result.OK);
    // The 503 is found in the error text only; Status stays 0 when neither path gives a 200.
    EXPECT_EQ(result.Status, 0);
    // 200 characters: the invalid bytes count one each.
    EXPECT_EQ(result.Error, "HTTP 503: " + std::string(150, 'x') + std::string(50, '\xff'));

    // In the result record, invalid bytes read as U+FFFD.
    const std::string json = toJson(result);
    // Checks the start of the message inside the record; the next check covers its end.
    EXPECT_NE(json.find(R"("error":"HTTP 503: xxx)"), std::string::npos);
    // The error is the last member of the record, so the closing quote and brace directly after
    // the replacements show that "tail" was cut off.
    EXPECT_NE(json.find("\\ufffd\\ufffd\"}"), std::string::npos) << json;
}

TEST_F(ProbeTest, StatusTextIsCutAt200CodePoints) {
    std::string body;
    // 250 characters of two bytes each make 500 bytes. Keeping 200 characters leaves 400 bytes,
    // where a cut at 200 bytes would leave only 100 characters.
    for (int i = 0; i < 250; ++i) body += "\u00e9";
    upstream.mock.setReply(Reply::text(401, body));
    std::string expected = "HTTP 401: ";
    for (int i = 0; i < 200; ++i) expected += "\u00e9";
    EXPECT_EQ(TestUpstream(upstream.mock.url()).Error, expected);
}

TEST_F(ProbeTest, FileAndOtherSchemesAreRefused) {
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1"}) {
        const UpstreamTest result = TestUpstream(url);
        EXPECT_FALSE(result.OK) << url;
        EXPECT_EQ(result.Status, 0) << url;
        EXPECT_FALSE(result.Error.empty()) << url;
        // A password file has lines starting with "root:", so this text in the error would mean
        // that the file had been opened.
        EXPECT_EQ(result.Error.find("root:"), std::string::npos) << result.Error;

        const MessageTest message = send("local", url);
        // A test message fetches the model list first, so a refused scheme shows up as a listing
        // error behind this prefix.
        EXPECT_TRUE(message.Error.starts_with("cannot list models: ")) << message.Error;
        EXPECT_EQ(message.Model, "");
    }
}

TEST_F(ProbeTest, SendsTheCanonicalBodyAndTrimsTheReply) {
    upstream.serveChat();
    const MessageTest result = send("local", upstream.mock.url() + "/");
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.Reply, "pong");
    EXPECT_EQ(result.Model, "m1");
    EXPECT_EQ(result.Error, "");
    EXPECT_FALSE(result.ViaProxy);

    const auto requests = upstream.mock.requests();
    // The model list comes first and the chat request second. The ASSERT guards the two index
    // accesses below.
    ASSERT_EQ(requests.size(), 2u);
    const ReceivedRequest& chat = requests[1];
    EXPECT_EQ(chat.method + " " + chat.target, "POST /v1/chat/completions");
    EXPECT_EQ(chat.body, kExpectedBody);
    EXPECT_EQ(chat.header("Content-Type"), "application/json");
    // Neither request may carry credentials, hence the same check on the model list below.
    EXPECT_EQ(chat.header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

struct PathOrderCase {
    const char* label;
    // Prefixed to the model list's path as well as to the URL given to the probe. The two targets
    // after it are complete, base included, in the order they should be tried.
    std::string basePath;
    std::string first;
    std::string second;
};

class ChatPathOrderTest : public ProbeTest, public ::testing::WithParamInterface<PathOrderCase> {};

TEST_P(ChatPathOrderTest, FirstPathByTheBaseAndTheOtherAfterNotFound) {
    const auto& c = GetParam();
    upstream.on("GET", c.basePath + "/v1/models", Reply::json(200, kModels));
    const std::string url = upstream.mock.url(c.basePath);

    // The second path is still unscripted and would give 404, so success here already shows that
    // the first path was used.
    upstream.on("POST", c.first, Reply::json(200, kPong));
    MessageTest result = send("local", url);
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(upstream.targets().back(), "POST " + c.first);

    // Both statuses mean that the path is not served in this form, and either one has to lead to
    // the other path.
    for (const int refusal : {404, 405}) {
        upstream.on("POST", c.first, Reply::text(refusal, "not here"));
        upstream.on("POST", c.second, Reply::json(200, kPong));
        // The earlier rounds are still recorded by the mock, so the positions below are counted
        // from here.
        const std::size_t before = upstream.mock.requestCount();
        result = send("local", url);
        EXPECT_TRUE(result.OK) << result.Error;
        const auto targets = upstream.targets();
        // One model list and two chat requests. The ASSERT keeps the index accesses below within
        // the vector.
        ASSERT_EQ(targets.size(), before + 3);
        EXPECT_EQ(targets[before + 1], "POST " + c.first);
        EXPECT_EQ(targets[before + 2], "POST " + c.second);
    }
}

// Without a base path the versioned path goes first, while under "/api" the plain one does:
// "/api/chat/completions", then "/api/v1/chat/completions". A base of "/v1" is not treated like
// "/api": it first gives "/v1/v1/chat/completions" and depends on the refusal to reach
// "/v1/chat/completions".
INSTANTIATE_TEST_SUITE_P(
    BasePaths, ChatPathOrderTest,
    ::testing::Values(PathOrderCase{"no_path", "", "/v1/chat/completions", "/chat/completions"},
                      PathOrderCase{"api", "/api", "/api/chat/completions", "/api/v1/chat/completions"},
                      PathOrderCase{"v1", "/v1", "/v1/v1/chat/completions", "/v1/chat/completions"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProbeTest, BothChatPathsRefusedGivesTheLastAnswer) {
    upstream.on("GET", "/v1/models", Reply::json(200, kModels));
    upstream.mock.setHandler([](const ReceivedRequest& request) {
        if (request.method == "GET") return Reply::json(200, kModels);
        // Delays each chat request by 100 ms, so the two together take at least the 200 ms checked
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return request.target == "/v1/chat/completions" ? Reply::text(404, "first refusal")
                                                        : Reply::text(405, std::string(400, 'z'));
    });
    const MessageTest result = send("local", upstream.mock.url());
    EXPECT_FALSE(result.OK);
    // Chat errors keep 300 characters of the body, against 200 for the model list; here 300 of the
    // 400 are left. The first refusal's text does not appear.
    EXPECT_EQ(result.Error, "HTTP 405: " + std::string(300, 'z'));
    // The model was chosen before the chat request, so the record names it even when the message
    // fails.
    EXPECT_EQ(result.Model, "m1");
    EXPECT_GE(result.LatencyMs, 200);  // both requests
}

TEST_F(ProbeTest, ChatRepliesAndTheirOutcomes) {
    // An answer with a choice but no text is still a success with an empty reply, since the
    // upstream did respond. Without any choice it is an error.
    const struct {
        const char* label;
        Reply reply;
        bool ok;
        std::string text;  // the reply when ok, else the error
    } cases[] = {
        {"reasoning_only", Reply::json(200, R"({"choices":[{"message":{"content":"","reasoning_content":"  thinking  "}}]})"),
         true, "thinking"},
        {"both_empty", Reply::json(200, R"({"choices":[{"message":{"content":" ","reasoning_content":""}}]})"), true, ""},
        {"no_message", Reply::json(200, R"({"choices":[{}]})"), true, ""},
        {"content_wins", Reply::json(200, R"({"choices":[{"message":{"content":"a","reasoning_content":"b"}},{}]})"),
         true, "a"},
        {"no_choices", Reply::json(200, R"({"choices":[]})"), false, "response contained no choices"},
        {"choices_missing", Reply::json(200, R"({"id":"x"})"), false, "response contained no choices"},
        {"unauthorized", Reply::json(401, R"({"error":"missing key"})"), false, R"(HTTP 401: {"error":"missing key"})"},
        {"server_error", Reply::text(500, ""), false, "HTTP 500: "},
    };
    for (const auto& c : cases) {
        // Scripts the reply again for each case, replacing the previous one under the same key.
        upstream.serveChat("/v1/chat/completions", c.reply);
        const MessageTest result = send("local", upstream.mock.url());
        EXPECT_EQ(result.OK, c.ok) << c.label << ": " << result.Error;
        EXPECT_EQ(c.ok ? result.Reply : result.Error, c.text) << c.label;
        EXPECT_EQ(result.Model, "m1") << c.label;
    }
    // Covers a truncated body and wrong types at the root, the choices, the message and the
    // content. Each must fail as a decoding error, not be read as an answer without choices.
    for (const std::string bad : {"{", R"({"choices":"x"})", R"({"choices":[{"message":"hi"}]})",
                                  R"({"choices":[{"message":{"content":1}}]})", "[]"}) {
        upstream.serveChat("/v1/chat/completions", Reply::json(200, bad));
        const MessageTest result = send("local", upstream.mock.url());
        EXPECT_FALSE(result.OK) << bad;
        EXPECT_TRUE(result.Error.starts_with("invalid JSON response: json: ")) << bad << ": " << result.Error;
    }
}

TEST_F(ProbeTest, FailedChatRequestGivesTheClientError) {
    upstream.on("GET", "/v1/models", Reply::json(200, kModels));
    upstream.on("POST", "/v1/chat/completions", Reply::rawBytes(""));
    const MessageTest result = send("local", upstream.mock.url());
    EXPECT_FALSE(result.OK);
    EXPECT_FALSE(result.Error.empty());
    EXPECT_EQ(result.Model, "m1");
    EXPECT_EQ(upstream.targets().back(), "POST /v1/chat/completions");  // the second path not tried
    // One model list and one chat request: a broken connection is not retried, and unlike a 404 it
    // does not lead to the other path.
    EXPECT_EQ(upstream.mock.requestCount(), 2u);
}

TEST_F(ProbeTest, ViaProxyIsEchoedAndAStoppedProxyIsAnError) {
    upstream.serveChat();
    const MessageTest stopped = send("local", upstream.mock.url(), true);
    // The model is already filled in, so the list was fetched directly from the upstream before
    // the stopped proxy was noticed.
    EXPECT_EQ(stopped, (MessageTest{.Model = "m1", .Error = "proxy is not running \u2014 start it first", .ViaProxy = true}));

    upstream.on("GET", "/v1/models", Reply::json(200, R"({"data":[]})"));
    for (const bool viaProxy : {false, true}) {
        // The flag has to come back from the early exits too: here with an empty model list, and
        // below with a refused connection.
        EXPECT_EQ(send("x", upstream.mock.url(), viaProxy).ViaProxy, viaProxy);
        EXPECT_EQ(send("x", "http://127.0.0.1:" + std::to_string(freePort()), viaProxy).ViaProxy, viaProxy);
    }
}

TEST_F(ProbeTest, ThroughTheProxyListeningOnAllInterfaces) {
    upstream.serveChat();
    const std::uint16_t port = freePort();
    Config config;
    // An address for listening on every interface, not one to connect to. The probe has to turn it
    // into a loopback address to reach the proxy.
    config.Host = "0.0.0.0";
    config.Port = port;
    // The upstream's name becomes the first path segment at the proxy:
    // "/default/v1/chat/completions" comes in and "/v1/chat/completions" goes out.
    config.Upstreams = UpstreamMap{{"default", upstream.mock.url()}};
    proxy.server().Apply(config);
    // Start returns an error value that is false on success, so ASSERT_FALSE means that the proxy
    // is running.
    ASSERT_FALSE(proxy.server().Start());

    const MessageTest result = send("default", upstream.mock.url(), true);
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.Reply, "pong");
    EXPECT_TRUE(result.ViaProxy);
    EXPECT_TRUE(proxy.waitForLog("POST /default/v1/chat/completions -> ")) << "the proxy saw another path";
    const auto requests = upstream.mock.requests();
    // The model list and the chat request. The list was the first request, so index 1 below is the
    // message sent through the proxy.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    EXPECT_EQ(requests[1].header("X-Forwarded-For"), "127.0.0.1");  // came through the proxy on loopback
    EXPECT_EQ(requests[1].body, kExpectedBody);
}

TEST_F(ProbeTest, NamesNeedingEscapesRouteThroughTheProxy) {
    upstream.on("GET", "/v1/models", Reply::json(200, kModels));
    upstream.on("POST", "/v1/chat/completions", Reply::json(200, kPong));
    // Each name breaks a path in its own way when left unescaped: "?" starts a query, "#" a
    // fragment, a lone "%" is a malformed escape, and "%41" would decode to "A". The "+" must not
    // come back as a space.
    const std::vector<std::string> names = {"my model", "what?", "a#b", "100%", "%41", "caf\u00e9", "x+y"};
    // The default entry points away from the mock, so a message that ended up there would not
    // raise the mock's count.
    UpstreamMap upstreams = {{"default", "http://127.0.0.1:9"}};
    for (const auto& name : names) upstreams[name] = upstream.mock.url();
    proxy.configure(upstreams);
    ASSERT_FALSE(proxy.start());

    for (const auto& name : names) {
        const std::size_t before = upstream.mock.requestCount();
        const MessageTest result = send(name, upstream.mock.url(), true);
        EXPECT_TRUE(result.OK) << name << ": " << result.Error;
        const auto requests = upstream.mock.requests();
        // A direct model list and a chat request through the proxy. The ASSERT stops the test when
        // a name was not routed to the mock.
        ASSERT_EQ(requests.size(), before + 2) << name;
        // The whole name has to be removed from the path; a leftover piece of a wrongly split name
        // would show here.
        EXPECT_EQ(requests.back().target, "/v1/chat/completions") << name;
    }
}

TEST_F(ProbeTest, ConcurrentTestMessagesShareTheClient) {
    upstream.mock.setHandler([](const ReceivedRequest& request) {
        if (request.method == "GET") return Reply::json(200, kModels);
        // Holds each chat request open for a while, so that requests from different threads
        // overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Reply::json(200, kPong);
    });
    constexpr int kThreads = 8;
    // One slot per thread, sized in advance, so the threads write without a lock. Later rounds
    // overwrite earlier results, and the request count at the end covers those.
    std::vector<MessageTest> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop moves on while the thread runs.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) results[i] = send("local", upstream.mock.url());
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_TRUE(result.OK) << result.Error;
        EXPECT_EQ(result.Reply, "pong");
    }
    // 8 threads with 3 messages each, and 2 requests per message, make 48. A retry or a second
    // chat path would push the count higher.
    EXPECT_EQ(upstream.mock.requestCount(), 2u * kThreads * 3);
}

TEST_F(ProbeTest, ProbesThroughTheCallEntry) {
    upstream.serveChat();
    NoDesktop desktop;
    ProxyApp app(proxy.server(), desktop);
    // Arguments travel as a JSON array in text form, in the order of the method's parameters.
    const CallResult listed = app.call("main.ProxyApp.TestUpstream", "[\"" + upstream.mock.url() + "\"]");
    ASSERT_TRUE(listed.ok) << listed.error;
    // The latency varies from run to run, so the record is checked on either side of it. This also
    // fixes the order of the members.
    EXPECT_TRUE(listed.json.starts_with(R"({"ok":true,"status":200,"latencyMs":)")) << listed.json;
    EXPECT_TRUE(listed.json.ends_with(R"(,"models":["m1","m2"],"error":""})")) << listed.json;

    const CallResult sent =
        app.call("main.ProxyApp.SendTestMessage", "[\"local\",\"" + upstream.mock.url() + "\",false]");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_TRUE(sent.json.starts_with(R"({"ok":true,"reply":"pong","model":"m1","latencyMs":)")) << sent.json;
    EXPECT_TRUE(sent.json.ends_with(R"(,"error":"","viaProxy":false})")) << sent.json;

    // Probes never fail as calls: a dead upstream is inside the record.
    const CallResult dead = app.call("main.ProxyApp.TestUpstream", R"(["http://127.0.0.1:1"])");
    // Two different flags: the call itself succeeded, while "ok" inside the record is false.
    EXPECT_TRUE(dead.ok);
    EXPECT_TRUE(dead.json.starts_with(R"({"ok":false,"status":0,)")) << dead.json;
}

TEST_F(ProbeTest, RedirectsAreReportedNotFollowed) {
    // A second server as the redirect's destination. Its request count shows whether a redirect
    // was followed.
    MockUpstream elsewhere;
    elsewhere.setReply(Reply::json(200, kModels));
    const std::string target = elsewhere.url("/v1/models");
    auto redirect = [&](int status) {
        Reply reply = Reply::text(status, "moved");
        // Replaces the reply's header list, leaving Location as its one entry.
        reply.headers = {{"Location", target}};
        return reply;
    };
    // Clients commonly turn a POST into a GET on 301 and 302 but keep the method on 307 and 308.
    // Both kinds have to be reported in the same way.
    const struct {
        int status;
    } cases[] = {{301}, {302}, {307}, {308}};
    for (const auto& c : cases) {
        upstream.on("GET", "/v1/models", redirect(c.status));
        // A redirect on the first path leads to the second, so both are scripted; otherwise the
        // error would be the 404 for "/models".
        upstream.on("GET", "/models", redirect(c.status));
        const UpstreamTest listed = TestUpstream(upstream.mock.url());
        EXPECT_FALSE(listed.OK) << c.status;
        EXPECT_EQ(listed.Error, "HTTP " + std::to_string(c.status) + " redirect to " + target + ": moved");

        // A POST turned away is reported as such: it never becomes a GET somewhere else.
        upstream.on("GET", "/v1/models", Reply::json(200, kModels));
        // The model list had to be restored first, because the test message stops at a failed list
        // and would not get as far as this POST.
        upstream.on("POST", "/v1/chat/completions", redirect(c.status));
        const MessageTest sent = send("local", upstream.mock.url());
        EXPECT_FALSE(sent.OK) << c.status;
        EXPECT_EQ(sent.Error, "HTTP " + std::to_string(c.status) + " redirect to " + target + ": moved");
    }
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(ProbeTest, AStopEndsProbesWaitingOnASilentUpstream) {
    upstream.mock.setReply(Reply::never());
    NoDesktop desktop;
    ProxyApp app(proxy.server(), desktop);
    // launch::async forces a thread of its own; a deferred task would not start until its result
    // was asked for. The futures are declared after app, so on an early exit their destructors
    // wait for the tasks before app is destroyed.
    auto listing = std::async(std::launch::async, [&] { return app.TestUpstream(upstream.mock.url()); });
    auto sending = std::async(std::launch::async, [&] { return app.SendTestMessage("local", upstream.mock.url(), false); });
    // Both requests must have arrived before the stop, so that it meets probes that are already
    // waiting and not ones yet to begin.
    ASSERT_TRUE(upstream.mock.waitForRequests(2, 5s));
    app.stopProbes();
    // Well before the probes' own time-outs (10 s and 60 s).
    ASSERT_EQ(listing.wait_for(3s), std::future_status::ready) << "the stop did not end the model list";
    // A bounded wait, so a stop that does not work fails the test here, while get() alone would
    // block until the probe's time-out.
    ASSERT_EQ(sending.wait_for(3s), std::future_status::ready) << "the stop did not end the test message";
    EXPECT_EQ(listing.get().Error, "request cancelled");
    // The test message was still waiting for its model list, hence the prefix.
    EXPECT_EQ(sending.get().Error, "cannot list models: request cancelled");

    // Once stopped, a probe sends nothing.
    EXPECT_EQ(app.TestUpstream(upstream.mock.url()).Error, "request cancelled");
    // Still the two requests from before: the stop lasts, and also ends probes started after it.
    EXPECT_EQ(upstream.mock.requestCount(), 2u);
}

}  // namespace
}  // namespace zemtra::test
