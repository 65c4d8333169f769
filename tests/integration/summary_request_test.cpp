/*
 * Drives summarizeViaUpstream against a mock HTTP server on loopback and checks both ends of the
 * call: the exact bytes sent and the summary or error text made from the reply. A test scripts the
 * reply on the mock, makes the call, then looks at the returned result or at the requests the mock
 * recorded. Error texts are told apart by how they begin: "upstream " for a status other than 200,
 * "empty summary" for a reply without usable text, "json:" for a body that cannot be decoded, and
 * anything else for a transport failure. The later tests cover schemes, the environment proxy and
 * calls from several threads at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/compression/summarizer.hpp"

namespace zemtra {
namespace {

using test::MockUpstream;
using test::ReceivedRequest;
using test::ScopedEnv;
using test::Reply;

constexpr std::string_view kPath = "/api/chat/completions";
// U+2026 as its three UTF-8 bytes. Expected errors append it after the 200 bytes kept from a
// longer body, so a cut body takes up 203 bytes in the message.
const std::string kEllipsis = "\xE2\x80\xA6";

// GoogleTest builds a new fixture for each test, so the mock starts without recorded requests and
// the counts below need no offset.
class SummaryRequest : public ::testing::Test {
protected:
    UpstreamUrl upstream() const { return UpstreamUrl{"http", "127.0.0.1:" + std::to_string(mock.port())}; }

    // Sends one small fixed request and returns the result. The reply has to be set on the mock
    // before this is called.
    SummaryResult ask(std::string_view authorization = "") {
        return summarizeViaUpstream(upstream(), kPath, "qwen", "user:\nhello\n\n", 2000, authorization, {});
    }

    MockUpstream mock;
};

// A JSON reply with empty "choices", padded to exactly `size` bytes.
std::string emptyChoicesOfSize(std::size_t size, char pad = 'x') {
    std::string body = "{\"choices\":[],\"pad\":\"";
    // The frame is the opening text plus the closing quote and brace: 21 + 2 = 23 bytes, so a size
    // of 200 gets 177 pad characters. A size below 23 would wrap the unsigned subtraction and make
    // append throw.
    const std::size_t frame = body.size() + 2;
    body.append(size - frame, pad);
    body += "\"}";
    return body;
}

// ---------------------------------------------------------------------------
// The request on the wire

class SummaryRequestWire : public SummaryRequest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SummaryRequestWire, CarriesOnlyTheAgreedHeadersAndBody) {
    const std::string authorization = GetParam();
    mock.setReply(Reply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    // A path the client sent with a base path and dot segments goes out as it is.
    const std::string path = "/base/./v1/../v1/chat/completions";
    // Past a megabyte, where libcurl would otherwise add "Expect: 100-continue".
    const std::string text = std::string((1 << 20) + 1000, 'a') + "<&>";

    const SummaryResult result = summarizeViaUpstream(upstream(), path, "my-model", text, 321, authorization, {});

    ASSERT_FALSE(result.error) << result.error.message();
    const std::vector<ReceivedRequest> requests = mock.requests();
    // An ASSERT, because front() below is undefined on an empty vector. Exactly one request also
    // means that nothing was retried or sent ahead of it.
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, path);
    EXPECT_FALSE(request.chunked);
    // The expected body is built by summaryRequestBody from the same arguments, so this shows that
    // the body crosses the wire unchanged; it does not pin down the JSON itself.
    EXPECT_EQ(request.body, summaryRequestBody("my-model", text, 321));

    // Comparing the whole list of values makes a header sent twice fail, which a lookup of a
    // single value could miss.
    EXPECT_EQ(test::fieldValues(request.headers, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    if (authorization.empty()) {
        // With no authorization the header has to be absent altogether, not present with an empty
        // value.
        EXPECT_FALSE(request.header("Authorization"));
    } else {
        EXPECT_EQ(test::fieldValues(request.headers, "Authorization"), std::vector<std::string>{authorization});
    }
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
        std::string lower;
        // Header names are case-insensitive, so they are lowered before the comparison. The cast
        // to unsigned char is needed because tolower is undefined for negative char values.
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.insert(lower);
    }
    // The sets are compared for equality: a missing header fails the test just as an extra one
    // does, and a Transfer-Encoding would show up here too.
    std::set<std::string> allowed = {"host", "content-type", "content-length"};
    if (!authorization.empty()) allowed.insert("authorization");
    EXPECT_EQ(names, allowed);  // no User-Agent, Accept or Expect either
}

// The empty value takes the branch without an Authorization header. The other two use different
// schemes, to show that the value is passed on as given and not rebuilt as a bearer token.
INSTANTIATE_TEST_SUITE_P(Summarizer, SummaryRequestWire,
                         ::testing::Values("", "Bearer sk-client-own-key", "Basic dXNlcjpwdw=="));

// ---------------------------------------------------------------------------
// Replies and what they yield

struct ReplyCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    Reply reply;
    std::string summary;  // when empty, the result must be an error
    std::string error;    // the whole error text, or its start when `prefixOnly`
    // Set for decoding errors, where only the "json:" start is fixed and the reader's detail after
    // it is left open.
    bool prefixOnly = false;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SummaryReply : public SummaryRequest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SummaryReply, YieldsSummaryOrError) {
    const ReplyCase& c = GetParam();
    mock.setReply(c.reply);
    const SummaryResult result = ask();
    // An empty expected summary selects the error checks, so a case cannot ask for a success with
    // an empty summary.
    if (!c.summary.empty()) {
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(result.summary, c.summary);
        return;
    }
    ASSERT_TRUE(result.error);
    // An error comes with no text, so a caller cannot take a partial summary for a good one.
    EXPECT_TRUE(result.summary.empty());
    if (c.prefixOnly) {
        EXPECT_TRUE(result.error.message().starts_with(c.error)) << result.error.message();
    } else {
        EXPECT_EQ(result.error.message(), c.error);
    }
}

// The limit for quoting a body is 200 bytes. This one fits and is quoted whole; the next is one
// byte longer, loses its last byte and gets the ellipsis.
const std::string kEmpty200 = emptyChoicesOfSize(200);
const std::string kEmpty201 = emptyChoicesOfSize(201);
// "é" is two bytes; placed at bytes 199 and 200 the cut splits it.
const std::string kSplitChar = emptyChoicesOfSize(210).replace(199, 2, "\xC3\xA9");

// The first non-blank of content and reasoning_content becomes the summary, yet a wrongly typed
// reasoning_content fails the reply even beside good content. Quoted bodies are cut by bytes:
// kSplitChar keeps 0xC3 at index 199, loses 0xA9 at index 200, and the ellipsis follows the half
// character. Statuses other than 200 are errors even with a usable body, as 201 shows, and after
// an interim 100 the 503 that follows it decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    Summarizer, SummaryReply,
    ::testing::Values(
        ReplyCase{"content", Reply::json(200, R"({"choices":[{"message":{"content":"## Task\nfix it"}}]})"),
                  "## Task\nfix it"},
        ReplyCase{"content_trimmed", Reply::json(200, R"({"choices":[{"message":{"content":" \n\t S \r\n"}}]})"),
                  "S"},
        ReplyCase{"unicode_space_trimmed",
                  Reply::json(200, "{\"choices\":[{\"message\":{\"content\":\"\\u3000\\u00a0\\u2003S T\\u2029"
                                   "\\u0085\\u205f\"}}]}"),
                  "S T"},
        ReplyCase{"reasoning_when_content_blank",
                  Reply::json(200, R"({"choices":[{"message":{"content":" \n\u00a0","reasoning_content":"  R  "}}]})"),
                  "R"},
        ReplyCase{"reasoning_when_content_null",
                  Reply::json(200, R"({"choices":[{"message":{"content":null,"reasoning_content":"R"}}]})"), "R"},
        ReplyCase{"content_wins_over_reasoning",
                  Reply::json(200, R"({"choices":[{"message":{"content":"C","reasoning_content":"R"}}]})"), "C"},
        // A model that cuts its text inside an emoji, and usage figures in exponent form.
        ReplyCase{"lone_surrogate_and_huge_exponent",
                  Reply::json(200, R"({"choices":[{"message":{"content":"done \ud83d"}}],"usage":{"t":1e99999999999}})"),
                  "done \xEF\xBF\xBD"},
        ReplyCase{"other_members_ignored",
                  Reply::json(200, R"({"id":7,"choices":[{"index":"x","message":{"role":1,"content":"C"}}],"usage":[]})"),
                  "C"},
        ReplyCase{"both_blank", Reply::json(200, R"({"choices":[{"message":{"content":"  ","reasoning_content":""}}]})"),
                  {}, R"(empty summary (response: {"choices":[{"message":{"content":"  ","reasoning_content":""}}]}))"},
        ReplyCase{"only_first_choice_counts",
                  Reply::json(200, R"({"choices":[{"message":{}},{"message":{"content":"late"}}]})"), {},
                  R"(empty summary (response: {"choices":[{"message":{}},{"message":{"content":"late"}}]}))"},
        ReplyCase{"choices_empty", Reply::json(200, R"({"choices":[]})"), {},
                  R"(empty summary (response: {"choices":[]}))"},
        ReplyCase{"choices_missing", Reply::json(200, "{}"), {}, "empty summary (response: {})"},
        ReplyCase{"null_body", Reply::json(200, "null"), {}, "empty summary (response: null)"},
        ReplyCase{"body_of_200_bytes_whole", Reply::json(200, kEmpty200), {},
                  "empty summary (response: " + kEmpty200 + ")"},
        ReplyCase{"body_of_201_bytes_cut", Reply::json(200, kEmpty201), {},
                  "empty summary (response: " + kEmpty201.substr(0, 200) + kEllipsis + ")"},
        ReplyCase{"cut_inside_a_character", Reply::json(200, kSplitChar), {},
                  "empty summary (response: " + kSplitChar.substr(0, 200) + kEllipsis + ")"},
        // Decoding failures are the reader's errors, never the empty-summary one.
        ReplyCase{"not_json", Reply::text(200, "<html>busy</html>"), {}, "json:", true},
        ReplyCase{"empty_body", Reply::text(200, ""), {}, "json:", true},
        ReplyCase{"root_not_object", Reply::json(200, "[1]"), {}, "json:", true},
        ReplyCase{"choices_wrong_type", Reply::json(200, R"({"choices":"many"})"), {}, "json:", true},
        ReplyCase{"message_wrong_type", Reply::json(200, R"({"choices":[{"message":[]}]})"), {}, "json:", true},
        ReplyCase{"content_wrong_type", Reply::json(200, R"({"choices":[{"message":{"content":5}}]})"), {}, "json:",
                  true},
        ReplyCase{"reasoning_wrong_type",
                  Reply::json(200, R"({"choices":[{"message":{"content":"C","reasoning_content":{}}}]})"), {}, "json:",
                  true},
        // Other statuses carry the status line's own code and reason phrase.
        ReplyCase{"status_503", Reply::text(503, "model is loading"), {},
                  "upstream 503 Service Unavailable: model is loading"},
        ReplyCase{"status_with_long_body", Reply::text(500, std::string(300, 'e')), {},
                  "upstream 500 Internal Server Error: " + std::string(200, 'e') + kEllipsis},
        ReplyCase{"status_201_is_not_success", Reply::json(201, R"({"choices":[{"message":{"content":"C"}}]})"), {},
                  R"(upstream 201 Created: {"choices":[{"message":{"content":"C"}}]})"},
        ReplyCase{"redirect_not_followed", Reply::text(302, "").header("Location", "/elsewhere"), {},
                  "upstream 302 Found: "},
        ReplyCase{"own_reason_phrase",
                  Reply::rawBytes("HTTP/1.1 429 Slow Down Please\r\nContent-Length: 4\r\n\r\nbusy"), {},
                  "upstream 429 Slow Down Please: busy"},
        ReplyCase{"no_reason_phrase", Reply::rawBytes("HTTP/1.1 502\r\nContent-Length: 3\r\n\r\nbad"), {},
                  "upstream 502: bad"},
        ReplyCase{"last_status_line_wins",
                  Reply::rawBytes("HTTP/1.1 100 Continue\r\n\r\n"
                                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"),
                  {}, "upstream 503 Service Unavailable: busy"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Transport failures

bool isTransportError(const std::string& message) {
    // Works by exclusion: a message counts as a transport error when it has none of the three
    // starts used once a reply has been received. The client library's own wording is therefore
    // not fixed by these tests.
    return !message.empty() && !message.starts_with("upstream ") && !message.starts_with("empty summary") &&
           !message.starts_with("json:");
}

TEST_F(SummaryRequest, BodyCutShortIsAnError) {
    Reply reply = Reply::json(200, R"({"choices":[{"message":{"content":"par)");
    // Announces 500 bytes but closes after the few that were sent, so the client can notice that
    // the transfer ended early.
    reply.header("Content-Length", "500").closeConnection();
    mock.setReply(reply);
    const SummaryResult result = ask();
    ASSERT_TRUE(result.error);
    // Had the partial body reached the decoder, the message would start with "json:" and fail
    // here. The length check has to come first.
    EXPECT_TRUE(isTransportError(result.error.message())) << result.error.message();
    EXPECT_TRUE(result.summary.empty());
}

TEST(SummaryTransport, ConnectionRefusedIsTheClientsError) {
    const std::uint16_t port = test::freePort();
    const SummaryResult result =
        summarizeViaUpstream(UpstreamUrl{"http", "127.0.0.1:" + std::to_string(port)}, kPath, "m", "t", 2000, "", {});
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(isTransportError(result.error.message())) << result.error.message();
    // The message has to contain the port, which ties the failure to the address that was tried.
    EXPECT_NE(result.error.message().find(std::to_string(port)), std::string::npos) << result.error.message();
    EXPECT_TRUE(result.summary.empty());
}

TEST(SummaryTransport, OnlyHttpSchemesAreUsed) {
    // A reply that would pass as a summary, should the file ever be read.
    const std::string file = ::testing::TempDir() + "summary_request_test_reply.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first request could read it.
    std::ofstream(file) << R"({"choices":[{"message":{"content":"read from disk"}}]})";
    MockUpstream mock;

    struct Case {
        UpstreamUrl upstream;
        std::string path;
    };
    // Schemes are case-insensitive in URLs, hence "FILE" beside "file", and a file URL may also
    // name localhost as its host. The ftp, gopher and empty schemes point at the mock, so a
    // request made in spite of them would be counted.
    const std::vector<Case> cases = {
        {{"file", ""}, file},
        {{"FILE", ""}, file},
        {{"file", "localhost"}, file},
        {{"ftp", "127.0.0.1:" + std::to_string(mock.port())}, "/x"},
        {{"gopher", "127.0.0.1:" + std::to_string(mock.port())}, "/x"},
        {{"", "127.0.0.1:" + std::to_string(mock.port())}, "/x"},
    };
    for (const Case& c : cases) {
        const SummaryResult result = summarizeViaUpstream(c.upstream, c.path, "m", "t", 2000, "", {});
        EXPECT_TRUE(result.error) << c.upstream.scheme << "://" << c.upstream.host << c.path;
        EXPECT_TRUE(result.summary.empty()) << result.summary;
        // The file's text must not slip out through the error message either.
        EXPECT_EQ(result.error.message().find("read from disk"), std::string::npos) << result.error.message();
    }
    EXPECT_EQ(mock.requestCount(), 0u);
    // Reached even when a check above fails, since the loop uses EXPECT and not ASSERT.
    std::remove(file.c_str());
}

TEST(SummaryTransport, HeaderInjectionIsRefused) {
    MockUpstream mock;
    // The line break in the value would end the Authorization header and start a second one. The
    // call has to fail before it sends anything, so the mock's count stays at zero.
    const SummaryResult result = summarizeViaUpstream(UpstreamUrl{"http", "127.0.0.1:" + std::to_string(mock.port())},
                                                      kPath, "m", "t", 2000, "Bearer a\r\nX-Injected: 1", {});
    EXPECT_TRUE(result.error);
    EXPECT_EQ(mock.requestCount(), 0u);
}

// ---------------------------------------------------------------------------
// Outgoing proxy

TEST_F(SummaryRequest, LoopbackGoesDirectOthersUseTheEnvironmentProxy) {
    MockUpstream proxy;
    const std::string proxyUrl = proxy.url();
    // libcurl reads the proxy for http URLs from the lower-case name only, so setting HTTP_PROXY
    // would not have the same effect.
    ScopedEnv httpProxy("http_proxy", proxyUrl.c_str());
    // A no_proxy value inherited from the calling shell could exempt hosts and change the routes
    // tested here, so neither spelling is left set.
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    const Reply good = Reply::json(200, R"({"choices":[{"message":{"content":"S"}}]})");
    mock.setReply(good);
    proxy.setReply(good);

    const std::string port = std::to_string(mock.port());
    // The third spelling checks that the loopback name is matched without regard to case. All
    // three have to reach the mock although a proxy is configured.
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
        const SummaryResult result = summarizeViaUpstream(UpstreamUrl{"http", host}, kPath, "m", "t", 2000, "", {});
        EXPECT_FALSE(result.error) << host << ": " << result.error.message();
    }
    EXPECT_EQ(mock.requestCount(), 3u);
    EXPECT_EQ(proxy.requestCount(), 0u);

    // Names under .invalid are reserved and do not resolve, so this call can succeed only if the
    // proxy takes the request.
    const SummaryResult viaProxy =
        summarizeViaUpstream(UpstreamUrl{"http", "upstream.invalid:8081"}, kPath, "m", "t", 2000, "", {});
    EXPECT_FALSE(viaProxy.error) << viaProxy.error.message();
    const std::vector<ReceivedRequest> proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    // A plain http request to a proxy carries the absolute URL as its target, where a direct one
    // carries just the path.
    EXPECT_EQ(proxied.front().target, "http://upstream.invalid:8081/api/chat/completions");
}

// ---------------------------------------------------------------------------
// Sharing

TEST_F(SummaryRequest, ConcurrentRequestsEachGetTheirOwnReply) {
    // Each reply echoes a marker from its own request, so crossed handles would show.
    mock.setHandler([](const ReceivedRequest& request) {
        // A marker is ten characters long: "marker-" is seven, and "3-4" for thread 3, round 4
        // adds three.
        const auto at = request.body.find("marker-");
        return Reply::json(200, R"({"choices":[{"message":{"content":")" + request.body.substr(at, 10) + "\"}}]}");
    });
    // Thread and round numbers must stay single digits, so neither constant may go above 10; a
    // longer marker would be cut by the handler's substr.
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    // Sized before the threads start and not resized later. Each thread appends only to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are running; the shared
        // objects are captured by reference and outlive the joins.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string marker = "marker-" + std::to_string(t) + "-" + std::to_string(r);
                const SummaryResult result = summarizeViaUpstream(upstream(), kPath, "m", marker + "   ", 2000, "", {});
                // An error is stored in the summary's place, so the comparison below fails and
                // prints its text.
                got[t].push_back(result.error ? result.error.message() : result.summary);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r)
            EXPECT_EQ(got[t][r], "marker-" + std::to_string(t) + "-" + std::to_string(r));
    }
    // 8 threads times 5 rounds is 40 requests: none lost and none repeated.
    EXPECT_EQ(mock.requestCount(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(SummaryFunction, StartsAsTheUpstreamSummarizer) {
    Server server;
    // The pointer form of dynamic_cast yields null for another type, where the reference form
    // would throw.
    EXPECT_NE(dynamic_cast<UpstreamSummarizer*>(&server.context().summarizer()), nullptr);
}

}  // namespace
}  // namespace zemtra
