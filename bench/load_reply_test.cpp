/*
 * Checks that the reply reader gives the same result however the bytes are cut, and that the
 * generated event stream is numbered and no longer than needed. A shared helper drives a fresh
 * reader over one reply and gathers state, byte count, status and body; good replies go through it
 * at each possible cut and in small steps, broken ones whole and byte by byte. Replies that stop
 * short are fed directly, and finish() must then fail them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_events.hpp"
#include "load_reply.hpp"

namespace {

using zemtra::load::ReplyReader;

struct Feed {
    ReplyReader::State state;
    std::size_t taken = 0;
    std::string body;
    int status = 0;
};

// Feeds the reply in pieces of at most `step` bytes (0: split once at `split`), then ends input
// when `close` is set.
Feed feedInPieces(const std::string& wire, std::size_t split, std::size_t step, bool close) {
    Feed result;
    // The sink only appends, so lost, repeated or reordered pieces show in body.
    ReplyReader reader([&](std::string_view piece) { result.body += piece; });
    std::vector<std::string_view> pieces;
    const std::string_view all(wire);
    if (step == 0) {
        // split may equal the length; the second piece is then empty, and feed() returns 0 for it.
        pieces = {all.substr(0, split), all.substr(split)};
    } else {
        for (std::size_t at = 0; at < all.size(); at += step) pieces.push_back(all.substr(at, step));
    }
    for (const auto piece : pieces) {
        result.taken += reader.feed(piece);
        if (reader.state() == ReplyReader::State::complete || reader.state() == ReplyReader::State::failed)
            break;
    }
    if (close) reader.finish();
    result.state = reader.state();
    result.status = reader.status();
    return result;
}

struct GoodCase {
    const char* name;
    std::string reply;
    std::string next;  // bytes after the reply, which the reader must leave alone
    bool needsClose;   // complete only once the peer closes
    int status;
    std::string body;
};

// In the chunked case "A" is hex for the ten bytes of ", world!!!", after the five of "hello"; the
// mixed-case coding, the extension and the trailer must leave no trace in the body.
std::vector<GoodCase> goodCases() {
    return {
        {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", "HTTP/1.1 200",
         false, 200, "hello"},
        {"chunked_with_extension_and_trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n",
         "junk", false, 200, "hello, world!!!"},
        {"bare_lf_after_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", "",
         false, 200, "abc"},
        {"until_close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", "", true, 200,
         "all of it"},
        {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", "x", false, 204, ""},
        {"empty_length", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "x", false, 502, ""},
        {"interim_then_final",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok", "", false, 201,
         "ok"},
    };
}

TEST(ReplyReader, DecodesWhateverTheSplit) {
    for (const auto& c : goodCases()) {
        const std::string wire = c.reply + c.next;
        std::vector<std::pair<std::size_t, std::size_t>> splits = {{0, 1}, {0, 3}, {0, 7}};
        // Runs up to and including wire.size(), so cuts fall inside the head, its blank line, size
        // lines and next, and both ends give the wire in one piece.
        for (std::size_t split = 0; split <= wire.size(); ++split) splits.emplace_back(split, 0);
        for (const auto& [split, step] : splits) {
            const Feed f = feedInPieces(wire, split, step, c.needsClose);
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split) + " step " +
                         std::to_string(step));
            EXPECT_EQ(f.state, ReplyReader::State::complete);
            EXPECT_EQ(f.status, c.status);
            EXPECT_EQ(f.body, c.body);
            // A reply that runs to the close has no end of its own to stop at. For the others the
            // count must stop at reply.size(), leaving next unread.
            if (!c.needsClose) {
                EXPECT_EQ(f.taken, c.reply.size());
            }
        }
    }
}

TEST(ReplyReader, HeaderLookupIgnoresCase) {
    ReplyReader reader([](std::string_view) {});
    // The first value has spaces on both sides and one name comes twice in different case, so the
    // lookup must see a trimmed value and return the earlier of the two.
    reader.feed("HTTP/1.1 200 OK\r\nContent-Type:  text/event-stream \r\nX-Two: 1\r\nx-two: 2\r\n\r\n");
    EXPECT_EQ(reader.header("content-type"), "text/event-stream");
    EXPECT_EQ(reader.header("X-TWO"), "1");
    EXPECT_EQ(reader.header("missing"), "");
}

TEST(ReplyReader, RefusesBrokenReplies) {
    // The last two entries lack the line ends they need and run past maxHeadBytes or maxLineBytes,
    // so only the length limits can refuse them.
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"not_http", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"status_not_digits", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"header_without_colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
        {"length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"},
        {"length_absurd", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"chunk_size_empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n"},
        {"chunk_size_overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n"},
        {"chunk_longer_than_size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"},
        {"head_without_end", "HTTP/1.1 200 OK\r\nX: " + std::string(ReplyReader::maxHeadBytes, 'a')},
        {"size_line_without_end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      std::string(ReplyReader::maxLineBytes + 1, '0')},
    };
    for (const auto& c : cases) {
        // Splitting at the full length gives the whole wire at once. Input is not closed in either
        // run, so the failure must come from the bytes, not from finish().
        const Feed whole = feedInPieces(c.wire, c.wire.size(), 0, false);
        const Feed bytewise = feedInPieces(c.wire, 0, 1, false);
        EXPECT_EQ(whole.state, ReplyReader::State::failed) << c.name;
        EXPECT_EQ(bytewise.state, ReplyReader::State::failed) << c.name;
    }
}

TEST(ReplyReader, CloseBeforeTheEndFails) {
    // Each stops in a different place: within the head, after 4 of 10 body bytes, where the next
    // size line is due, and before the blank line that ends the trailer.
    const std::string cut[] = {
        "HTTP/1.1 200 OK\r\nContent-Len",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
    };
    for (const auto& wire : cut) {
        ReplyReader reader([](std::string_view) {});
        reader.feed(wire);
        reader.finish();
        EXPECT_EQ(reader.state(), ReplyReader::State::failed) << wire;
        EXPECT_FALSE(reader.error().empty());
    }
}

TEST(EventStream, EventsAreNumberedInOrderAndEndsMarkThem) {
    // A minimum of 1 gives a single event. 500 takes four of 149 bytes, 596 in all, since three
    // give only 447.
    for (const std::size_t minBytes : {std::size_t{1}, std::size_t{500}, std::size_t{31 * 1024}}) {
        const auto stream = zemtra::load::makeEventStream(minBytes);
        ASSERT_FALSE(stream.eventEnds.empty());
        EXPECT_EQ(stream.eventEnds.back(), stream.bytes.size());
        EXPECT_GE(stream.bytes.size(), minBytes);
        // The stream's length one event earlier; it must fall short of minBytes, or fewer events
        // would have done.
        const std::size_t withoutLast =
            stream.eventEnds.size() > 1 ? stream.eventEnds[stream.eventEnds.size() - 2] : 0;
        EXPECT_TRUE(stream.eventEnds.size() == 1 || withoutLast < minBytes) << "more events than needed";
        std::size_t start = 0;
        for (std::size_t k = 0; k < stream.eventEnds.size(); ++k) {
            const std::string event = stream.bytes.substr(start, stream.eventEnds[k] - start);
            EXPECT_EQ(event.rfind("data: {\"n\":" + std::to_string(k) + ",", 0), 0u) << event;
            // find() returns the first blank line, so this also shows that an event does not hold
            // an earlier one.
            EXPECT_EQ(event.find("\n\n"), event.size() - 2) << event;
            start = stream.eventEnds[k];
        }
    }
}

}  // namespace
