// Requests and upstream replies that break HTTP's framing rules: the proxy refuses them or
// answers with its upstream error reply, forwards nothing it cannot frame, and serves on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"

namespace zemtra::test {
namespace {

namespace http = boost::beast::http;
using namespace std::string_literals;

// Status and head of a reply read off the wire, or status 0 when the bytes are no reply.
struct RawReply {
    int status = 0;
    std::string head;  // up to and with the blank line
    // As the parser decodes it: chunk framing is removed, but other codings such as gzip stay as
    // they came.
    std::string body;
};

// Looks for the blank line first and cuts the head from the raw bytes, so tests can search it
// exactly as it was sent. The status is filled in only once the parser accepts the whole head; a
// head it rejects keeps status 0 while its text remains there for failure messages.
RawReply parseReply(const std::string& raw) {
    RawReply reply;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.head = raw.substr(0, end + 4);
    http::response_parser<http::string_body> parser;
    // Without eager the parser would stop after the header and leave the body unread.
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    if (!parser.is_header_done()) return reply;
    // A body without a length or chunks ends with the connection, so the parser must be told that
    // no more bytes will come. The error code is not looked at: a body that was cut short still
    // yields its status and the part that arrived.
    if (!parser.is_done()) parser.put_eof(ec);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    return reply;
}

class BadHttpInputTest : public ProxyTest {
protected:
    // Writes the bytes and reads until the proxy closes. A refusal may cut the write short;
    // what the proxy said before that still counts.
    std::string refusalOf(std::string_view bytes) {
        HttpConnection connection(proxy.port());
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(connection.connected()) << connection.error();
        (void)connection.sendRaw(bytes);
        std::string raw = connection.readRaw(5s);
        EXPECT_TRUE(connection.waitClosed(1s)) << "the connection stayed open after a refusal";
        return raw;
    }

    // Request counts of both upstreams at one moment. A test takes them before it sends the bad
    // bytes and passes them to expectNothingForwardedSince.
    struct Counts {
        std::size_t byDefault = 0;
        std::size_t byLocal = 0;
    };
    Counts forwarded() const { return {defaultUpstream.requestCount(), localUpstream.requestCount()}; }

    // Nothing reached an upstream since `before`; otherwise names what did.
    void expectNothingForwardedSince(const Counts& before) {
        EXPECT_EQ(localUpstream.requestCount(), before.byLocal);
        const auto requests = defaultUpstream.requests();
        std::string reached;
        // Starts at the old count, so only requests recorded since then are listed, with enough
        // detail to see what part of the bad bytes was taken for a request.
        for (std::size_t i = before.byDefault; i < requests.size(); ++i) {
            reached += requests[i].method + " " + requests[i].target + " with " +
                       std::to_string(requests[i].body.size()) + " body bytes\n";
        }
        EXPECT_TRUE(reached.empty()) << "reached the upstream:\n" << reached;
    }

    // A plain request after the bad one: the proxy still serves.
    void expectStillServing() {
        // Uses the local upstream on purpose: the default one may still hold a broken reply set by
        // the test, and its count stays as it was. The ASSERT below leaves only this helper, not
        // the test that called it.
        const std::size_t before = localUpstream.requestCount();
        const HttpResponse reply = send({.method = "GET", .target = "/local/v1/models"});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "ok");
        EXPECT_EQ(localUpstream.requestCount(), before + 1);
    }
};

// Writes the request line and the first fields but not the end of the head. The caller's fields
// must bring their own line ends and the blank line, and whatever follows that is the body.
std::string postHead(std::string_view target, std::string_view fields) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: proxy\r\nContent-Type: application/json\r\n" +
           std::string(fields);
}

TEST_F(BadHttpInputTest, AmbiguousBodyFramingIsRefusedWith400AndNotForwarded) {
    constexpr const char* kChat = "/v1/chat/completions";
    constexpr const char* kFiles = "/v1/files";
    const std::string chatBody = R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the mixed cases the two framings disagree about where the body ends. Content-Length: 5
    // would take the bytes 5, CR, LF, h, e and leave the rest as the start of another request,
    // while chunked gives hello. The differing lengths are 57, the true size of chatBody, and 5.
    // The last case has a body that looks like a request: a proxy that took the body for empty
    // would forward GET /v1/models, and the check for forwarded requests would name it.
    const std::vector<Case> cases = {
        {"Content-Length, then chunked",
         postHead(kChat, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
        {"chunked, then Content-Length",
         postHead(kChat, "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
        {"chunked and Content-Length, not a chat path",
         postHead(kFiles, "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
        {"another coding, then Content-Length",
         postHead(kChat, "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello")},
        {"Content-Length, then another coding",
         postHead(kChat, "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello")},
        {"two differing Content-Length fields", postHead(kChat, "Content-Length: " + std::to_string(chatBody.size()) +
                                                                    "\r\nContent-Length: 5\r\n\r\n" + chatBody)},
        {"two differing lengths in one field",
         postHead(kChat, "Content-Length: " + std::to_string(chatBody.size()) + ", 5\r\n\r\n" + chatBody)},
        {"a body coding that is not chunked, no length",
         postHead(kChat, "Transfer-Encoding: gzip\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: proxy\r\n\r\n")},
    };
    // The counts are taken anew for each case, since expectStillServing adds a request to the
    // local upstream every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Counts before = forwarded();
        const RawReply reply = parseReply(refusalOf(c.bytes));
        EXPECT_EQ(reply.status, 400) << reply.head;
        expectNothingForwardedSince(before);
        expectStillServing();
    }
}

TEST_F(BadHttpInputTest, HostMissingOrTwiceIsRefusedWith400AndNotForwarded) {
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    // Two equal Host fields are refused just like two different ones, and /health, which the proxy
    // also serves, is no exception.
    const std::vector<Case> cases = {
        {"HTTP/1.1 without Host", "GET /v1/models HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.1 with two Host fields", "GET /v1/models HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host fields of the same value", "GET /v1/models HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"HTTP/1.1 /health without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"chat request without Host",
         "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Counts before = forwarded();
        const RawReply reply = parseReply(refusalOf(c.bytes));
        EXPECT_EQ(reply.status, c.status) << reply.head;
        expectNothingForwardedSince(before);
        expectStillServing();
    }
    // HTTP/1.0 needs no Host; one Host, empty or not, is served.
    for (const std::string& bytes : {"GET /v1/models HTTP/1.0\r\n\r\n"s,
                                     "GET /v1/models HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"s}) {
        SCOPED_TRACE(bytes);
        // Both requests let the connection end after the reply, HTTP/1.0 by default and HTTP/1.1
        // through Connection: close, so the exchange need not wait for a timeout.
        const RawReply reply = parseReply(rawExchange(proxy.port(), bytes));
        EXPECT_EQ(reply.status, 200) << reply.head;
    }
}

TEST_F(BadHttpInputTest, TransferCodingsOtherThanChunkedAreRefusedWith501AndNotForwarded) {
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    // Plain chunk framing around the five bytes of hello, not compressed data; the cases are about
    // the field alone.
    const std::string gzipBody = "5\r\nhello\r\n0\r\n\r\n";
    // Here chunked comes last, so the end of the body is known and only the other coding is
    // unsupported, hence 501. A coding without a final chunked leaves the end unknown and gets 400
    // in the framing test above. Blanks around the comma, and codings spread over two fields, must
    // be read as the same list.
    const std::vector<Case> cases = {
        {"gzip, chunked on a chat path", postHead("/v1/chat/completions", "Transfer-Encoding: gzip, chunked\r\n\r\n") + gzipBody,
         501},
        {"gzip, chunked elsewhere", postHead("/v1/files", "Transfer-Encoding: gzip, chunked\r\n\r\n") + gzipBody, 501},
        {"gzip and chunked in two fields",
         postHead("/v1/files", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n") + gzipBody, 501},
        {"deflate, chunked", postHead("/v1/files", "Transfer-Encoding: deflate ,  chunked\r\n\r\n") + gzipBody, 501},
        {"identity, chunked", postHead("/v1/files", "Transfer-Encoding: identity, chunked\r\n\r\n") + gzipBody, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Counts before = forwarded();
        const RawReply reply = parseReply(refusalOf(c.bytes));
        EXPECT_EQ(reply.status, c.status) << reply.head;
        expectNothingForwardedSince(before);
        expectStillServing();
    }
    // Chunked alone, in any case of letters, goes through decoded.
    const std::size_t before = defaultUpstream.requestCount();
    const RawReply reply = parseReply(rawExchange(
        proxy.port(), postHead("/v1/files", "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n") + gzipBody));
    EXPECT_EQ(reply.status, 200) << reply.head;
    // Fatal, because back() on an empty list would be undefined.
    ASSERT_EQ(defaultUpstream.requestCount(), before + 1);
    // The chunk size line and the last chunk are gone, so the upstream sees the five body bytes
    // alone.
    EXPECT_EQ(defaultUpstream.requests().back().body, "hello");
}

// A request whose body ends before its framing says: the client half-closes or closes.
TEST_F(BadHttpInputTest, BodyCutShortIsNoRequest) {
    const std::string chatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* what;
        std::string bytes;
        bool chat;         // held whole for the chat stage: answered 400
        bool closeFully;   // else only the sending side is shut
    };
    // The body is 57 bytes and the length says 157, so the proxy is still waiting for 100 bytes
    // when the client stops.
    const std::string longer = "Content-Length: " + std::to_string(chatBody.size() + 100) + "\r\n\r\n";
    const std::string chunkedHead = "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 10 announces 16 bytes, which are all sent, so only the last
    // chunk is missing; 100 announces 256 bytes, of which 57 arrive; zz is no number at all. Chat
    // paths are held whole before anything is forwarded, while /v1/files is passed on as it
    // arrives, which is why the two groups expect different outcomes.
    const std::vector<Case> cases = {
        {"chat, shorter than its length, half-closed", postHead("/v1/chat/completions", longer) + chatBody, true, false},
        {"chat, shorter than its length, closed", postHead("/v1/chat/completions", longer) + chatBody, true, true},
        {"chat, chunked without its last chunk",
         postHead("/v1/chat/completions", chunkedHead) + "10\r\n" + chatBody.substr(0, 16) + "\r\n", true, false},
        {"chat, chunked cut inside a chunk",
         postHead("/v1/chat/completions", chunkedHead) + "100\r\n" + chatBody, true, false},
        {"chat, chunk size of letters", postHead("/v1/chat/completions", chunkedHead) + "zz\r\n" + chatBody, true, false},
        {"streamed, shorter than its length, half-closed", postHead("/v1/files", longer) + chatBody, false, false},
        {"streamed, chunked without its last chunk",
         postHead("/v1/files", chunkedHead) + "10\r\n" + chatBody.substr(0, 16) + "\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Counts before = forwarded();
        // Counts connections the upstream has seen close; taken before sending, so the wait
        // further down needs one more than this.
        const std::size_t closedBefore = defaultUpstream.peerClosedCount();
        // Optional so that the connection can be destroyed in the middle of the case, which closes
        // both directions at once.
        std::optional<HttpConnection> client;
        client.emplace(proxy.port());
        ASSERT_TRUE(client->sendRaw(c.bytes));
        if (c.closeFully) {
            client.reset();
            // Time for the proxy to see the end; a request it forwarded would arrive meanwhile.
            EXPECT_FALSE(defaultUpstream.waitForRequests(before.byDefault + 1, 1s));
        } else {
            // Only sending ends here, so the client can still read the proxy's answer.
            ASSERT_TRUE(client->shutdownSend());
            const RawReply reply = parseReply(client->readRaw(5s));
            if (c.chat) {
                EXPECT_EQ(reply.status, 400) << reply.head;
            } else {
                // Part of the request may already have gone upstream, so no exact status is
                // required. A connection closed without a reply gives status 0 and passes as well.
                EXPECT_NE(reply.status, 200) << reply.head;
            }
        }
        if (!c.chat) {
            // The upstream saw its request begin and then lose its connection.
            EXPECT_TRUE(defaultUpstream.waitForPeerClosed(closedBefore + 1, 5s));
        }
        // This holds for the streamed cases too: their request reached the upstream only in part,
        // and a part must not count as a request.
        expectNothingForwardedSince(before);
        expectStillServing();
    }
}

TEST_F(BadHttpInputTest, HeaderLinesBeyondOneMegabyteAreRefusedWith431AndNotForwarded) {
    constexpr std::size_t kMegabyte = 1 << 20;
    // Adds lines of a little over 1000 bytes until the total is reached, so it overshoots by less
    // than one line. The first is 1014 bytes: 12 for the name, colon and blank, 1000 for the value
    // and 2 for the line end. The blank line that ends the head is left to the caller.
    auto manyLines = [](std::size_t total) {
        std::string fields;
        for (int i = 0; fields.size() < total; ++i)
            fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
        return fields;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The limit must hold for the sum of many short lines as well as for one long line or a long
    // request line. The closest case asks for 1048576 + 2000 bytes and gets 1051485 from 1035
    // lines, so counting single lines alone would let it pass.
    const std::vector<Case> cases = {
        {"many lines, two megabytes",
         postHead("/v1/chat/completions", manyLines(2 * kMegabyte) + "Content-Length: 2\r\n\r\n{}")},
        {"many lines, just past one megabyte", postHead("/v1/models", manyLines(kMegabyte + 2000) + "\r\n")},
        {"one line of one and a half megabytes",
         postHead("/v1/models", "X-Big: " + std::string(kMegabyte * 3 / 2, 'b') + "\r\n\r\n")},
        // The limit must act while the head is still arriving, not wait for its end.
        {"many lines that never end", postHead("/v1/models", manyLines(2 * kMegabyte))},
        {"request line of two megabytes",
         "GET /v1/" + std::string(2 * kMegabyte, 'p') + " HTTP/1.1\r\nHost: proxy\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Counts before = forwarded();
        const RawReply reply = parseReply(refusalOf(c.bytes));
        // Cuts the head to 200 characters to keep a failure message readable.
        EXPECT_EQ(reply.status, 431) << reply.head.substr(0, 200);
        expectNothingForwardedSince(before);
        expectStillServing();
    }
}

// Bytes that must never reach a client inside a reply head: a NUL, or a CR or LF that is
// not part of a CRLF line end, which a client could read as the start of another field.
bool hasForbiddenHeadBytes(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\0') return true;
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    }
    return false;
}

// Accepts {"error":{"type":"upstream_error"}}, with or without further members. Text that is no
// JSON, an error that is a plain string, or a type that is not a string gives false instead of
// throwing.
bool isUpstreamErrorBody(const std::string& body) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(body, ec);
    if (ec || !parsed.is_object()) return false;
    const auto* error = parsed.as_object().if_contains("error");
    // if_contains gives a null pointer for a missing member, so each step tests the one before it
    // and a gap anywhere ends in null.
    const auto* type = error && error->is_object() ? error->as_object().if_contains("type") : nullptr;
    return type && type->is_string() && type->as_string() == "upstream_error";
}

TEST_F(BadHttpInputTest, UpstreamTransferCodingsReachTheClientAsSent) {
    struct Case {
        const char* what;
        std::string upstream;      // the reply's raw bytes; the connection closes after them
        const char* httpVersion;   // of the client's request
        std::string codingsField;  // the Transfer-Encoding line the client must get, or none
    };
    // Six bytes, matching the chunk size 6 below. The z after the last escape is not a hex digit,
    // so the escape ends where it should. The bytes are compared as they are, so a proxy that
    // tried to unpack them would fail the test.
    const std::string gzipBytes = "\x1f\x8b\x08\x08zz";
    const std::string chunkedGzip = "6\r\n" + gzipBytes + "\r\n0\r\n\r\n";
    // The gzip coding must be kept while the chunked part follows the client's connection. Two
    // fields come out as one list. A body that ran until the close gets chunked added for an
    // HTTP/1.1 client, which then has a clear end. An HTTP/1.0 client cannot read chunks, so
    // chunked is dropped and the close ends the body.
    const std::vector<Case> cases = {
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedGzip, "1.1",
         "Transfer-Encoding: gzip, chunked"},
        {"gzip and chunked in two fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedGzip, "1.1",
         "Transfer-Encoding: gzip, chunked"},
        {"gzip, until the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + gzipBytes, "1.1",
         "Transfer-Encoding: gzip, chunked"},
        {"gzip, chunked to an HTTP/1.0 client",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedGzip, "1.0", "Transfer-Encoding: gzip"},
        {"chunked alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedGzip, "1.1",
         "Transfer-Encoding: chunked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(Reply::rawBytes(c.upstream));
        const std::string raw = rawExchange(
            proxy.port(), "GET /v1/files/1 HTTP/"s + c.httpVersion + "\r\nHost: proxy\r\nConnection: close\r\n\r\n");
        const RawReply reply = parseReply(raw);
        EXPECT_EQ(reply.status, 200) << raw;
        // The line ends on both sides make this a match of the whole line; otherwise the expected
        // gzip alone would also be found in "gzip, chunked".
        EXPECT_NE(reply.head.find("\r\n" + c.codingsField + "\r\n"), std::string::npos) << reply.head;
        EXPECT_EQ(reply.body, gzipBytes);
        // A length next to a transfer coding would give the client two framings for the same body.
        EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
    }
}

TEST_F(BadHttpInputTest, InvalidUpstreamReplyHeadGets502OrIsRepaired) {
    // Starts with the line end that closes the line under test, so a case can stop right after its
    // bad bytes and still have a complete reply with the body ok.
    const std::string rest = "\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* what;
        std::string raw;
        // A field the proxy may repair instead of refusing the reply: then the client gets
        // the upstream's 200 with this line in place of the bad one.
        std::optional<std::string> repaired;
    };
    // The NUL case needs the s suffix: as a plain C string it would end at the NUL and lose the
    // rest of the value. The split literal in the chunke case keeps the d out of the hex escape
    // before it, as d is a hex digit too.
    const std::vector<Case> cases = {
        {"NUL in a field value", "HTTP/1.1 200 OK\r\nX-Bad: a\0b"s + rest, "X-Bad: a b"},
        {"bare CR in a field value", "HTTP/1.1 200 OK\r\nX-Bad: a\rInjected: 1" + rest, "X-Bad: a Injected: 1"},
        {"space between field name and colon", "HTTP/1.1 200 OK\r\nX-Bad : 1" + rest, "X-Bad: 1"},
        {"field line without a colon", "HTTP/1.1 200 OK\r\nNoColonHere" + rest, std::nullopt},
        {"status code of four digits", "HTTP/1.1 2000 OK" + rest, std::nullopt},
        {"status code of letters", "HTTP/1.1 abc OK" + rest, std::nullopt},
        {"status code below 100", "HTTP/1.1 099 Odd" + rest, std::nullopt},
        {"no status code", "HTTP/1.1" + rest, std::nullopt},
        {"unknown protocol version", "HTTP/7.3 200 OK" + rest, std::nullopt},
        {"status line of another protocol", "ICY 200 OK" + rest, std::nullopt},
        {"connection closed inside the head", "HTTP/1.1 200 OK\r\nX-Partial: 1", std::nullopt},
        // Neither side could tell whether the body is chunked.
        {"transfer coding with bytes of another encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunke\xaf\xaf" "d\r\n\r\n2\r\nok\r\n0\r\n\r\n", std::nullopt},
        {"transfer coding with a blank inside",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gz ip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaultUpstream.setReply(Reply::rawBytes(c.raw));
        HttpConnection client(proxy.port());
        ASSERT_TRUE(client.sendRaw("GET /v1/models HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n"));
        const std::string raw = client.readRaw(10s);
        const RawReply reply = parseReply(raw);
        // Checked before the outcome is sorted out, because neither a repaired head nor the
        // proxy's own error reply may carry such bytes.
        EXPECT_FALSE(hasForbiddenHeadBytes(reply.head)) << reply.head;
        // A repairable case may end either way: with 200 and the mended line, or with 502. A case
        // without a repaired line always takes the other branch, so a 200 there fails the test.
        if (c.repaired && reply.status == 200) {
            EXPECT_NE(reply.head.find("\r\n" + *c.repaired + "\r\n"), std::string::npos) << reply.head;
            EXPECT_EQ(reply.body, "ok");
        } else {
            EXPECT_EQ(reply.status, 502) << raw;
            EXPECT_TRUE(isUpstreamErrorBody(reply.body)) << reply.body;
        }
        expectStillServing();
    }
}

}  // namespace
}  // namespace zemtra::test
