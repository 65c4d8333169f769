/*
 * Opens many event-stream connections at once and compares each body, byte by byte, with one
 * expected stream. A StreamCheck connects, sends the request and then loops between readMore and
 * onRead; the ReplyReader passes body pieces to onBody, which advances the match and times the
 * events, and onRead then decides whether to go on. A stream finishes through end, which counts it
 * under one of four outcomes in the report shared by the streams. A periodic check ends stalled
 * streams and lets io.run return when none is open. Everything runs on the thread that calls
 * runStreams.
 */
#include "load_streams.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "load_reply.hpp"

namespace zemtra::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One held stream: its connection, its reply reader and how far the body matched.
class StreamCheck {
public:
    // The reader's callback holds this, so the object must not move. Target, request, expected
    // stream and report are held by reference and must outlive it.
    StreamCheck(asio::io_context& io, const Target& target, const std::string& request,
                const EventStream& expected, StreamsReport& report)
        : socket_(io),
          target_(target),
          request_(request),
          expected_(expected),
          report_(report),
          reader_([this](std::string_view piece) { onBody(piece); }) {}

    void start() {
        // lastByteAt_ starts here as well, so a connect that never finishes is caught by the stall
        // check.
        startedAt_ = lastByteAt_ = Clock::now();
        socket_.async_connect(target_.endpoint, [this](const boost::system::error_code& ec) {
            // Closing the socket brings pending operations back with an error; without this test
            // the stream would be counted twice. A plain flag is enough because a StreamCheck is
            // never used for a second connection.
            if (ended_) return;
            if (ec) return end(Outcome::broken, "connect: " + ec.message());
            boost::system::error_code ignored;
            // Failing to set the option does not end the stream, as it affects only when small
            // writes are sent.
            socket_.set_option(tcp::no_delay(true), ignored);
            asio::async_write(socket_, asio::buffer(request_),
                              [this](const boost::system::error_code& ec, std::size_t) {
                                  if (ended_) return;
                                  if (ec) return end(Outcome::broken, "write: " + ec.message());
                                  readMore();
                              });
        });
    }

    bool ended() const { return ended_; }

    // The limit is on silence, not on total time: each read that brings bytes moves lastByteAt_,
    // so a stream may last far longer than the limit.
    void endIfStalled(Clock::time_point now, Clock::duration limit) {
        if (!ended_ && now - lastByteAt_ > limit) {
            end(Outcome::broken,
                "no byte for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
        }
    }

private:
    enum class Outcome { intact, broken, truncated, corrupt };

    void readMore() {
        socket_.async_read_some(asio::buffer(buffer_), [this](const boost::system::error_code& ec,
                                                              std::size_t n) { onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (ended_) return;
        if (n > 0) {
            lastByteAt_ = Clock::now();
            reader_.feed(std::string_view(buffer_.data(), n));
            // One feed can take in the head and body bytes together, so mismatch_ may already be
            // set here. Checking the head first makes a 404 page show up as its status.
            if (!headChecked_ && reader_.state() != ReplyReader::State::head) {
                if (!checkHead()) return;
            }
            // Tested before complete, so a reply that is properly framed but has wrong bytes is
            // corrupt, never intact.
            if (!mismatch_.empty()) return end(Outcome::corrupt, mismatch_);
            if (reader_.state() == ReplyReader::State::failed) {
                return end(Outcome::corrupt, "framing: " + reader_.error());
            }
            if (reader_.complete()) return endOfReply();
        }
        // A mismatch has already ended the stream by now, so what was matched is a correct prefix.
        // That makes a close after the head truncated, while one before it is broken.
        if (ec == asio::error::eof) {
            reader_.finish();
            if (reader_.complete()) return endOfReply();
            if (!headChecked_) return end(Outcome::broken, "closed before the reply head");
            return end(Outcome::truncated, "closed after " + progress());
        }
        // A failed read, such as a connection reset, is broken even after correct events;
        // truncated is kept for an orderly close.
        if (ec) return end(Outcome::broken, "read: " + ec.message() + " after " + progress());
        readMore();
    }

    // A wrong status or type is reported as such, not as the first body byte that differs.
    bool checkHead() {
        headChecked_ = true;
        // A head that cannot be parsed also leaves the head state, so it arrives here and has no
        // status worth testing.
        if (reader_.state() == ReplyReader::State::failed) {
            end(Outcome::corrupt, "head: " + reader_.error());
            return false;
        }
        if (reader_.status() != 200) {
            end(Outcome::corrupt, "status " + std::to_string(reader_.status()));
            return false;
        }
        const std::string_view type = reader_.header("content-type");
        // The literal is 17 characters long; comparing just that prefix accepts parameters, as in
        // "text/event-stream; charset=utf-8". The comparison is case-sensitive.
        if (type.substr(0, 17) != "text/event-stream") {
            end(Outcome::corrupt, "Content-Type \"" + std::string(type) + "\"");
            return false;
        }
        return true;
    }

    void onBody(std::string_view piece) {
        if (!mismatch_.empty()) return;
        const std::string& want = expected_.bytes;
        const std::size_t room = want.size() - matched_;
        // Only the part that fits is compared. With 100 bytes expected and 90 matched, a 16-byte
        // piece has 10 bytes compared, and the 6 left over are reported as past the end.
        const std::size_t n = std::min(room, piece.size());
        if (std::memcmp(piece.data(), want.data() + matched_, n) != 0) {
            // memcmp found a difference within the first n bytes, so the scan stops before n and
            // needs no bound of its own.
            std::size_t at = 0;
            while (piece[at] == want[matched_ + at]) ++at;
            mismatch_ = "wrong byte in event " + std::to_string(eventAt(matched_ + at));
            return;
        }
        matched_ += n;
        if (piece.size() > room) {
            mismatch_ = "bytes past the end of the stream";
            return;
        }
        const auto now = Clock::now();
        // A piece may end inside an event or finish several. With ends at 40, 90 and 150, going
        // from 30 to 100 matched bytes finishes events 0 and 1. Both get the same time, so the gap
        // between them is 0.
        while (nextEvent_ < expected_.eventEnds.size() && matched_ >= expected_.eventEnds[nextEvent_]) {
            if (nextEvent_ == 0) {
                report_.firstEventMs.push_back(millisecondsBetween(startedAt_, now));
            } else {
                report_.longestGapMs = std::max(report_.longestGapMs, millisecondsBetween(lastEventAt_, now));
            }
            lastEventAt_ = now;
            ++nextEvent_;
            ++report_.eventsChecked;
        }
    }

    void endOfReply() {
        if (matched_ == expected_.bytes.size()) return end(Outcome::intact, "");
        end(Outcome::truncated, "reply ended after " + progress());
    }

    // Finds the first end greater than offset, so ends must be ascending. With ends at 40 and 90,
    // offset 39 gives event 0 and offset 40 gives event 1; numbering starts at 0.
    std::size_t eventAt(std::size_t offset) const {
        const auto& ends = expected_.eventEnds;
        return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
    }

    std::string progress() const {
        return std::to_string(nextEvent_) + " of " + std::to_string(expected_.eventEnds.size()) + " events";
    }

    // Callers must return right after this, and must not call it for a stream that has ended,
    // since it adds to the counters without checking.
    void end(Outcome outcome, const std::string& why) {
        ended_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        switch (outcome) {
        case Outcome::intact:
            ++report_.intact;
            // Leaves before the tally, as an intact stream has no message.
            return;
        case Outcome::broken:
            ++report_.broken;
            break;
        case Outcome::truncated:
            ++report_.truncated;
            break;
        case Outcome::corrupt:
            ++report_.corrupt;
            break;
        }
        report_.errors.add(why);
    }

    tcp::socket socket_;
    const Target& target_;
    const std::string& request_;
    const EventStream& expected_;
    StreamsReport& report_;
    ReplyReader reader_;
    // Held per stream: 1000 connections take about 8 MB for these buffers.
    std::array<char, 8192> buffer_{};
    Clock::time_point startedAt_, lastByteAt_, lastEventAt_;
    std::size_t matched_ = 0;    // body bytes equal to the expected stream so far
    std::size_t nextEvent_ = 0;  // events wholly matched
    bool headChecked_ = false;
    bool ended_ = false;
    std::string mismatch_;
};

}  // namespace

StreamsReport runStreams(const StreamsSettings& settings, const EventStream& expected) {
    StreamsReport report;
    report.opened = settings.connections;
    // Widened before the multiplication, so a large product is not computed in int.
    report.eventsExpected = static_cast<std::int64_t>(expected.eventEnds.size()) * settings.connections;
    const std::string request = getRequest(settings.target, "text/event-stream");

    asio::io_context io(1);
    std::vector<std::unique_ptr<StreamCheck>> streams;
    streams.reserve(static_cast<std::size_t>(settings.connections));
    const auto started = Clock::now();
    for (int i = 0; i < settings.connections; ++i) {
        // Allocated singly because handlers keep a pointer to the stream.
        streams.push_back(std::make_unique<StreamCheck>(io, settings.target, request, expected, report));
        streams.back()->start();
    }
    PeriodicCheck stalls(io, std::chrono::milliseconds(250), [&] {
        const auto now = Clock::now();
        bool open = false;
        // The loop has no early exit: each stream needs its stall check even when an open one has
        // been found. ended is read after that check, so a stream it just ended no longer counts
        // as open.
        for (auto& stream : streams) {
            stream->endIfStalled(now, settings.stallLimit);
            open = open || !stream->ended();
        }
        return open;
    });
    stalls.start();
    io.run();
    report.wallSeconds = millisecondsBetween(started, Clock::now()) / 1000;
    return report;
}

// The percentiles cover only streams that received a whole first event, and computing them sorts
// firstEventMs in place.
void printStreamsReport(StreamsReport& report) {
    std::printf("streams             %d\n", report.opened);
    std::printf("intact              %d\n", report.intact);
    std::printf("broken              %d\n", report.broken);
    std::printf("short               %d\n", report.truncated);
    std::printf("corrupt             %d\n", report.corrupt);
    std::printf("events_checked      %lld\n", static_cast<long long>(report.eventsChecked));
    std::printf("events_expected     %lld\n", static_cast<long long>(report.eventsExpected));
    std::printf("first_event_p50_ms  %.1f\n", percentile(report.firstEventMs, 0.5));
    std::printf("first_event_max_ms  %.1f\n", percentile(report.firstEventMs, 1.0));
    std::printf("longest_gap_ms      %.1f\n", report.longestGapMs);
    std::printf("wall_s              %.2f\n", report.wallSeconds);
    report.errors.print(stdout);
}

}  // namespace zemtra::load
