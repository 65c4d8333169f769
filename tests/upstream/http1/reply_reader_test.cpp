/*
 * Feeds reply bytes to an incremental HTTP/1 reader and checks the state it ends in and what comes
 * out on the client's side. Bytes go from the reader through the relay to the recording writer, so
 * each test builds these in the opposite order. The reader tells how many bytes it took, and the
 * rest must be offered again together with what follows. It learns of the end of the connection
 * only through close, which completes a body that has no length and fails a reply that is still
 * unfinished.
 */
#include "zemtraproxy/upstream/http1/reply_reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "zemtraproxy/upstream/reply_relay.hpp"

namespace zemtra {
namespace {

// Stands for the client's side: keeps what the relay passed on.
class RecordingWriter final : public ReplyWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int s) override { status = s; }
    // Pieces are appended, so the body compares equal however the relay splits it. The empty Error
    // returned means success.
    Error write(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }
    Error flush() override { return {}; }
    void writeTrailers(const Headers& t) override { trailers = t; }

    Headers headers;
    Headers trailers;
    int status = 0;
    std::string body;
};

// Feeds the bytes the way a connection does: whatever the reader leaves is fed again
// with the next piece.
struct Feeder {
    ReplyReader::State state = ReplyReader::State::More;
    std::string held;  // bytes the reader left

    void feed(ReplyReader& reader, std::string_view piece) {
        held.append(piece);
        std::size_t used = 0;
        state = reader.feed(held, used);
        ASSERT_LE(used, held.size());
        // Only what was taken goes: a byte offered again after use could be read twice, and one
        // dropped unread would be lost.
        held.erase(0, used);
    }
};

struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;  // the upstream closes after the bytes
    ReplyReader::State want;
    std::string error;  // when Failed
    std::string body;   // when Done
};

class ReplyReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyReaderCase, EndsAsExpected) {
    const Case& c = GetParam();
    RecordingWriter out;
    ReplyRelay relay(out, "default");
    ReplyReader reader(relay, false);
    Feeder run;
    // One byte at a time as well: where reads are cut must not matter.
    for (const char byte : c.bytes) {
        run.feed(reader, std::string_view(&byte, 1));
        // Done and Failed both end the feeding, so a case may fail before its last byte has been
        // offered.
        if (run.state != ReplyReader::State::More) break;
    }
    // Close is reported only while the reader still wants more. Cases without closeAfter must
    // reach their end from the bytes alone.
    if (run.state == ReplyReader::State::More && c.closeAfter) run.state = reader.close();
    EXPECT_EQ(run.state, c.want) << reader.error();
    // The body of a failed reply is not compared, since part of it may have been passed on before
    // the failure, such as the "hel" of a 5-byte body.
    if (c.want == ReplyReader::State::Failed) {
        EXPECT_EQ(reader.error(), c.error);
    } else {
        EXPECT_EQ(out.body, c.body);
    }
}

// Ends with the blank line after the head, so a case appends its first chunk line directly.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A close means different things by what came before it: it completes the HTTP/1.0 body without a
// length, but fails a reply with 3 of its 5 bytes. After an interim head it counts as a cut head,
// not as an empty reply, because bytes had already come. The three long cases send 110 * 1024 =
// 112640 filler bytes and no close, so their failure has to come from a size limit.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyReaderCase,
    ::testing::Values(
        Case{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, ReplyReader::State::Done, "",
             "hello"},
        Case{"chunked", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", false, ReplyReader::State::Done, "", "hello"},
        Case{"until the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, ReplyReader::State::Done, "",
             "all of it"},
        Case{"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
             false, ReplyReader::State::Done, "", "ok"},
        Case{"nothing before the close", "", true, ReplyReader::State::Failed, "empty reply from the upstream", ""},
        Case{"close inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, ReplyReader::State::Failed,
             "the reply head was cut off", ""},
        Case{"close after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", true, ReplyReader::State::Failed,
             "the reply head was cut off", ""},
        Case{"close inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true,
             ReplyReader::State::Failed, "the upstream closed the connection mid-reply", ""},
        // Beast limits the head only: without a limit of our own, these would be held back
        // for as long as the upstream sends.
        Case{"chunk line without an end", kChunkedHead + "5;ext=" + std::string(110 * 1024, 'x'), false,
             ReplyReader::State::Failed, "a chunk line or the trailers of the reply are too long", ""},
        Case{"trailers without an end", kChunkedHead + "0\r\nX-T: " + std::string(110 * 1024, 'x'), false,
             ReplyReader::State::Failed, "a chunk line or the trailers of the reply are too long", ""},
        Case{"head past the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(110 * 1024, 'b') + "\r\n\r\n", false,
             ReplyReader::State::Failed, "the reply head is too long", ""}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores here, so "close inside the head"
        // becomes close_inside_the_head. Labels that differ only in other characters would
        // collide.
        std::string name = info.param.what;
        for (char& ch : name) {
            // isalnum is undefined for negative values other than EOF, which a plain char can
            // hold, hence the cast.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(ReplyReader, KeepsTheConnectionOnlyForAWholeReplyThatAllowsIt) {
    struct KeepCase {
        const char* what;
        std::string bytes;
        bool keep;
    };
    // The replies have the same body and length, so only the head decides: HTTP/1.1 keeps the
    // connection unless told to close, and HTTP/1.0 does not keep it without being asked to.
    for (const auto& c : {KeepCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
                          KeepCase{"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                                   false},
                          KeepCase{"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false}}) {
        SCOPED_TRACE(c.what);
        RecordingWriter out;
        ReplyRelay relay(out, "default");
        ReplyReader reader(relay, false);
        std::size_t used = 0;
        // The whole reply is offered in one call. The test goes on only after Done, as keepAlive
        // is asked here about a complete reply.
        ASSERT_EQ(reader.feed(c.bytes, used), ReplyReader::State::Done) << reader.error();
        EXPECT_EQ(reader.keepAlive(), c.keep);
    }
}

TEST(ReplyReader, TrailersReachTheClientWithoutHopByHopFields) {
    RecordingWriter out;
    ReplyRelay relay(out, "default");
    ReplyReader reader(relay, false);
    std::size_t used = 0;
    // One chunk of 2 bytes, the zero chunk that ends the body, then two trailer fields up to the
    // blank line.
    ASSERT_EQ(reader.feed(kChunkedHead + "2\r\nok\r\n0\r\nX-Checksum: abc\r\nConnection: close\r\n\r\n", used),
              ReplyReader::State::Done)
        << reader.error();
    // The trailers are looked at only after finish has reported the reply complete.
    EXPECT_EQ(relay.finish({}), ForwardOutcome::Complete);
    EXPECT_EQ(out.trailers.get("X-Checksum"), "abc");
    EXPECT_FALSE(out.trailers.has("Connection"));
}

}  // namespace
}  // namespace zemtra
