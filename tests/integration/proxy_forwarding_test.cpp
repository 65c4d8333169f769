// What the upstream receives and what the client gets back.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/test_text.hpp"

namespace zemtra::test {
namespace {

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: absent

using ForwardingTest = ProxyTest;

// Each case pairs the fields the client sends with the fields the upstream must see. An expected
// value of nullopt demands that the name be absent, so one table covers forwarding, rewriting and
// dropping.
TEST_F(ForwardingTest, RequestHeadersReachTheUpstreamWithoutHopByHopFields) {
    // The expected Host is the upstream's own address, not the one the client connected to. It is
    // built at run time because the port belongs to the running fixture.
    const std::string upstreamHost = "127.0.0.1:" + std::to_string(defaultUpstream.port());
    struct Case {
        const char* what;
        Fields sent;
        Expected received;
    };
    const std::vector<Case> cases = {
        {"hop-by-hop fields dropped, nothing added",
         {{"X-Custom", "one"},
          {"Authorization", "Bearer k"},
          {"Connection", "keep-alive, X-Drop-Me"},
          {"X-Drop-Me", "1"},
          {"Keep-Alive", "timeout=5"},
          {"Proxy-Connection", "keep-alive"},
          {"Te", "gzip"},
          {"Trailer", "X-Checksum"},
          {"Upgrade", "h2c"},
          {"X-Zemtra-Upstream", "nowhere"}},
         {{"X-Custom", "one"},
          {"Authorization", "Bearer k"},
          {"Host", upstreamHost},
          {"X-Forwarded-For", "127.0.0.1"},
          {"X-Drop-Me", std::nullopt},
          {"Keep-Alive", std::nullopt},
          {"Proxy-Connection", std::nullopt},
          {"Te", std::nullopt},
          {"Trailer", std::nullopt},
          {"Upgrade", std::nullopt},
          {"X-Zemtra-Upstream", std::nullopt},
          {"User-Agent", std::nullopt},
          {"Accept", std::nullopt},
          {"Expect", std::nullopt}}},
        {"client values kept, forwarded-for appended",
         {{"Te", "trailers"},
          {"User-Agent", "probe/1.0"},
          {"Accept", "text/event-stream"},
          {"X-Forwarded-For", "10.0.0.1"},
          {"X-Forwarded-For", "10.0.0.2"}},
         {{"Te", "trailers"},
          {"User-Agent", "probe/1.0"},
          {"Accept", "text/event-stream"},
          {"Host", upstreamHost},
          {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 127.0.0.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taking the count before sending lets the check below prove that exactly one request
        // arrived, with no retry or duplicate, and that back() is the one from this case.
        const std::size_t before = defaultUpstream.requestCount();
        ASSERT_TRUE(send({.method = "GET", .target = "/v1/models", .headers = c.sent}).ok());
        const auto received = defaultUpstream.requests();
        ASSERT_EQ(received.size(), before + 1);
        const Fields& headers = received.back().headers;
        for (const auto& [name, value] : c.received) {
            const auto values = fieldValues(headers, name);
            if (value) {
                EXPECT_EQ(joined(values), *value) << name;
            } else {
                EXPECT_TRUE(values.empty()) << name << ": " << joined(values);
            }
        }
        // A Connection field may still reach the upstream, since that hop can have its own. It
        // just must not repeat the name the client listed, and having no such field passes as
        // well.
        for (const auto& connection : fieldValues(headers, "Connection")) {
            EXPECT_EQ(connection.find("X-Drop-Me"), std::string::npos) << "Connection: " << connection;
        }
    }
}

// Error statuses from the upstream are answers, not proxy failures: 404 and 503 must keep their
// status, body and fields rather than turn into the proxy's 502.
TEST_F(ForwardingTest, UpstreamReplyIsPassedThrough) {
    struct Case {
        Reply reply;
        int status;
        std::string body;
        Expected headers;
    };
    // The first reply applies the Connection rule in the other direction: X-Secret is listed
    // there, so the client must not see it. The last reply comes in two pieces and lists no
    // fields, so only its status and the reassembled "chunked body" are compared.
    const std::vector<Case> cases = {
        {Reply::text(200, "hello").header("X-Upstream-Id", "m1").header("Connection", "X-Secret").header("X-Secret", "1"),
         200,
         "hello",
         {{"X-Upstream-Id", "m1"}, {"Content-Type", "text/plain"}, {"X-Secret", std::nullopt}}},
        {Reply::json(404, R"({"error":"no such model"})"), 404, R"({"error":"no such model"})",
         {{"Content-Type", "application/json"}}},
        {Reply::text(503, "busy").header("Retry-After", "7"), 503, "busy", {{"Retry-After", "7"}}},
        {Reply::stream(200, "text/plain").chunk("chunked ").chunk("body"), 200, "chunked body", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        defaultUpstream.setReply(c.reply);
        const HttpResponse reply = send({.method = "GET", .target = "/v1/models"});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Both sides are optionals, so this one comparison checks a present value and, with
        // nullopt, an absent field.
        for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.header(name), value) << name;
    }
}

TEST_F(ForwardingTest, LargeRequestBodyArrivesIntact) {
    // 6 << 20 is 6,291,456 bytes, sent once with a declared length and once chunked. Both framings
    // must deliver the same bytes.
    const std::string body = patterned(6 << 20);
    defaultUpstream.setReply(Reply::text(200, "stored"));
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST",
                                         .target = "/v1/files",
                                         .headers = {{"Content-Type", "application/octet-stream"}},
                                         .body = body,
                                         .chunked = chunked},
                                        60s);
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "stored");
        const auto received = defaultUpstream.requests();
        ASSERT_EQ(received.size(), before + 1);
        // Comparing sizes first makes a truncated body fail with two readable numbers. The content
        // check uses EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on
        // failure.
        EXPECT_EQ(received.back().body.size(), body.size());
        EXPECT_TRUE(received.back().body == body) << "body bytes differ";
        // The client set no Expect field, so a large body must not cause one to be added on the
        // upstream side.
        EXPECT_EQ(received.back().header("Expect"), std::nullopt);
    }
}

TEST_F(ForwardingTest, ChatRequestIsForwardedByteForByteWithItsLength) {
    // Spacing and number forms a re-encoding would change.
    const std::string body =
        "{ \"model\" : \"m\",\n  \"messages\": [ {\"role\":\"user\", \"content\":\"hi <b> & 1.50e3\"} ],\n"
        "  \"temperature\": 0.70 }";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST",
                                         .target = "/v1/chat/completions",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = body,
                                         .chunked = chunked});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.header("X-Zemtra-Compressed"), std::nullopt);
        const auto received = defaultUpstream.requests();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().target, "/v1/chat/completions");
        // Parsing and writing the JSON again could turn 0.70 into 0.7 and lose the spacing, so the
        // comparison is on raw bytes, not on parsed values.
        EXPECT_EQ(received.back().body, body);
        // Even when the client sends chunks, the upstream gets a plain body with Content-Length.
        // That length goes out in the head, so the whole chat body has to be known before
        // forwarding starts.
        EXPECT_FALSE(received.back().chunked);
        EXPECT_EQ(received.back().header("Content-Length"), std::to_string(body.size()));
    }
}

TEST_F(ForwardingTest, EventsReachTheClientWhileTheUpstreamHoldsTheRest) {
    const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    const std::string last = "data: [DONE]\n\n";
    struct Case {
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/v1/chat/completions", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
        {"/v1/completions", R"({"model":"m","stream":true,"prompt":"hi"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The gate is shared between the scripted reply and the test. Each case makes a new one,
        // because a gate opened by the previous case would no longer hold anything back.
        auto gate = std::make_shared<Gate>();
        defaultUpstream.setReply(Reply::stream().chunk(first).waitFor(gate).chunk(last));

        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.send({.method = "POST", .target = c.target, .body = c.body})) << client.error();
        ASSERT_TRUE(client.readHead(5s)) << client.error();
        EXPECT_EQ(client.response().status, 200);
        EXPECT_EQ(client.response().header("Content-Type"), "text/event-stream");
        // The upstream is still waiting at the gate here, so the first event can arrive only if
        // the proxy relays data as it comes. A proxy that collected the whole reply first would
        // run into the 5s limit.
        EXPECT_TRUE(client.readBodyUntil(first, 5s)) << client.error();
        EXPECT_EQ(client.response().body, first);

        // Opening the gate has to come after the checks above; any earlier, and the last event
        // could already be in the body, and the test would no longer show streaming.
        gate->open();
        ASSERT_TRUE(client.readToEnd(5s)) << client.error();
        EXPECT_EQ(client.response().body, first + last);
    }
}

TEST_F(ForwardingTest, UpstreamBreakingOffMidStreamAbortsTheClientConnection) {
    const std::string first = "data: {\"n\":1}\n\n";
    // The pause gives the first event time to pass through before the connection drops, which the
    // exact body comparison below relies on.
    defaultUpstream.setReply(Reply::stream().chunk(first).pause(50ms).closeConnection());

    HttpConnection client(proxy.port());
    ASSERT_TRUE(client.send({.method = "GET", .target = "/v1/models"}));
    ASSERT_TRUE(client.readHead(5s)) << client.error();
    // The client already holds a head, so the failure can no longer be reported as a 502. Ending
    // the connection without completing the body is the remaining signal, hence a failed read is
    // the expected result.
    EXPECT_FALSE(client.readToEnd(5s));
    EXPECT_FALSE(client.complete()) << "the cut reply was passed on as if whole";
    EXPECT_EQ(client.response().body, first);
    // A connection left open would also make the read above fail, by running out of time. Waiting
    // for the close tells an abort from a stall.
    EXPECT_TRUE(client.waitClosed(5s));
}

TEST_F(ForwardingTest, KeepAliveConnectionCarriesSeveralRequests) {
    // Echoing the target makes the reply body show which path the upstream was given, so routing
    // is checked from the client side alone.
    auto echoTarget = [](const ReceivedRequest& request) { return Reply::text(200, request.target); };
    defaultUpstream.setHandler(echoTarget);
    localUpstream.setHandler(echoTarget);

    HttpConnection client(proxy.port());
    const HttpResponse first = client.exchange({.method = "GET", .target = "/v1/models"});
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.body, "/v1/models");
    // This goes over the same client connection but to another upstream. The "/local" prefix
    // selects it and is stripped: "/local/v1/embeddings" arrives as "/v1/embeddings".
    const HttpResponse second = client.exchange({.method = "POST", .target = "/local/v1/embeddings", .body = "{}"});
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(second.body, "/v1/embeddings");
}

// The 502 reply names the upstream and carries the transport's reason, which the log repeats.
void expectUpstreamError(const HttpResponse& reply, const std::string& name, const ProxyUnderTest& proxy) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next case.
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");

    // In these raw strings the backslash is a literal character, so the prefix holds the
    // JSON-escaped quotes around the name. The suffix needs the custom "json" delimiter because
    // its text starts with )" and would end a plain raw string at once.
    const std::string prefix = R"({"error":{"message":"Zemtra-proxy: upstream \")" + name + R"(\" unreachable ()";
    const std::string suffix = R"json()","type":"upstream_error"}})json";
    EXPECT_EQ(reply.body.substr(0, prefix.size()), prefix) << reply.body;
    ASSERT_GE(reply.body.size(), suffix.size());
    EXPECT_EQ(reply.body.substr(reply.body.size() - suffix.size()), suffix) << reply.body;

    boost::system::error_code ec;
    // The byte checks fix the member order and escaping at both ends; parsing proves that the
    // reason in between is escaped properly too. The size checks of 1 and 2 rule out extra
    // members.
    const boost::json::value parsed = boost::json::parse(reply.body, ec);
    ASSERT_FALSE(ec) << reply.body;
    ASSERT_TRUE(parsed.is_object() && parsed.as_object().size() == 1);
    const auto* error = parsed.as_object().if_contains("error");
    ASSERT_TRUE(error && error->is_object() && error->as_object().size() == 2);
    const auto* type = error->as_object().if_contains("type");
    const auto* text = error->as_object().if_contains("message");
    ASSERT_TRUE(type && type->is_string() && text && text->is_string());
    EXPECT_EQ(std::string(type->as_string()), "upstream_error");
    const std::string message(text->as_string());
    const std::string lead = "Zemtra-proxy: upstream \"" + name + "\" unreachable (";
    // This leaves room for at least one character of reason plus the closing parenthesis. For
    // "local" the lead is 44 characters, so the message needs 46 or more; one of 50 yields a
    // reason of 50 - 44 - 1 = 5.
    ASSERT_GT(message.size(), lead.size() + 1);
    ASSERT_EQ(message.back(), ')');
    const std::string reason = message.substr(lead.size(), message.size() - lead.size() - 1);
    EXPECT_FALSE(reason.empty());
    // The reason is taken from the reply instead of being hard-coded, since its wording comes from
    // the transport. The decoded text is used, so JSON escapes don't get in the way of the match.
    EXPECT_TRUE(proxy.waitForLog("upstream " + name + ": " + reason)) << "no log line naming " << reason;
}

TEST_F(ForwardingTest, UnreachableUpstreamGets502) {
    struct Case {
        std::string upstream;
        HttpRequest request;
    };
    const std::vector<Case> cases = {
        {"default", {.method = "GET", .target = "/v1/models"}},
        {"local", {.method = "GET", .target = "/local/v1/models"}},
        {"default",
         {.method = "POST",
          .target = "/v1/chat/completions",
          .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        // Starting from the fixture's map each time restores the upstream that the previous case
        // pointed at a dead port, so only the one under test is unreachable.
        UpstreamMap upstreams = fixtureUpstreams();
        upstreams[c.upstream] = "http://127.0.0.1:" + std::to_string(freePort());
        proxy.setUpstreams(upstreams);
        expectUpstreamError(send(c.request), c.upstream, proxy);
    }
}

TEST_F(ForwardingTest, UpstreamFailingBeforeItsHeadGets502) {
    // One upstream sends bytes that are no HTTP head, the other closes without sending any. In
    // both cases nothing has gone to the client yet, so a 502 is still possible, unlike after a
    // break in mid-stream.
    for (const char* raw : {"NOT HTTP AT ALL\r\n\r\n", ""}) {
        SCOPED_TRACE(std::string("upstream sends \"") + raw + "\" and closes");
        localUpstream.setReply(Reply::rawBytes(raw));
        expectUpstreamError(send({.method = "GET", .target = "/local/v1/models"}), "local", proxy);
    }
}

// A model server that answers as soon as it has a request head, then reads the body it did
// not wait for and throws it away.
class EarlyAnsweringUpstream {
public:
    // Port 0 lets the system choose a free port. The acceptor is already bound and listening when
    // the thread starts, so url() is valid as soon as the object exists.
    EarlyAnsweringUpstream() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EarlyAnsweringUpstream() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    // Serves a single connection. Body bytes that read_until picks up beyond the blank line stay
    // in the head buffer and are ignored. The declared length of 6 matches "stored", so the reply
    // is complete while the request is still arriving.
    void serve() {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n", ec);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored";
        boost::asio::write(socket, boost::asio::buffer(reply), ec);
        // The loop runs until a read reports an error, which includes the proxy closing its side.
        // The destructor's join waits for that.
        char discard[65536];
        while (!ec) socket.read_some(boost::asio::buffer(discard), ec);
    }

    // Order matters: the acceptor is built on io_, so io_ must be constructed before it and
    // destroyed after it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// The reply ends while the client still sends its body: closing on the unread bytes would
// reset the connection, and a reset can take the reply with it.
TEST_F(ForwardingTest, ReplyBeforeTheWholeBodyStillReachesTheClient) {
    // Declared before the client, so it is destroyed after it, and its join runs once the client
    // object is gone.
    EarlyAnsweringUpstream early;
    UpstreamMap upstreams = fixtureUpstreams();
    upstreams["early"] = early.url();
    proxy.setUpstreams(upstreams);

    HttpConnection client(proxy.port());
    // 16 << 20 is 16,777,216 bytes, so the upstream's reply is ready long before the body is
    // through. The send must still succeed, which means the proxy keeps accepting the body instead
    // of cutting the client off.
    ASSERT_TRUE(client.send({.method = "POST", .target = "/early/v1/files", .body = patterned(16 << 20)}))
        << client.error();
    ASSERT_TRUE(client.readToEnd(10s)) << client.error();
    const HttpResponse reply = client.response();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "stored");
}

}  // namespace
}  // namespace zemtra::test
