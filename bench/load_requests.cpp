/*
 * Drives a fixed number of GETs through a set of lanes that share one io_context, run by the
 * calling thread alone, so the shared count and report need no lock. A lane draws a request from
 * the count, connects, writes it, and feeds what it reads to a ReplyReader until the reply is
 * whole or has failed. Success, error and timeout alike go through finish, which records the
 * result and starts the lane's next request. A periodic check ends late requests, and io.run
 * returns once no lane has one in flight.
 */
#include "load_requests.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>

#include "load_reply.hpp"

namespace zemtra::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shared by the lanes rather than split between them, so a fast lane takes more requests than a
// slow one and the total still stops at count.
struct Progress {
    std::int64_t issued = 0;
};

// One of the concurrent lanes: runs requests one after another, each on a fresh connection.
class RequestLane {
public:
    RequestLane(asio::io_context& io, const RequestsSettings& settings, const std::string& request,
                Progress& progress, RequestsReport& report)
        : io_(io),
          socket_(io),
          settings_(settings),
          request_(request),
          progress_(progress),
          report_(report) {}

    // With count requests already issued it returns before touching any state, which leaves
    // inFlight_ false and the lane idle for good.
    void next() {
        if (progress_.issued >= settings_.count) return;
        ++progress_.issued;
        // Handlers of an earlier request that come back late see another generation and stop.
        const std::uint64_t generation = ++generation_;
        // finish has closed the earlier socket; a new one gives the request its own connection.
        // The reader is replaced too, so code that calls finish must not use reader_ afterwards.
        socket_ = tcp::socket(io_);
        reader_ = std::make_unique<ReplyReader>([this](std::string_view piece) { onBody(piece); });
        matched_ = 0;
        mismatch_.clear();
        inFlight_ = true;
        // Taken before the connect, so both latency and timeout include connection setup.
        startedAt_ = Clock::now();
        socket_.async_connect(
            settings_.target.endpoint, [this, generation](const boost::system::error_code& ec) {
                // The generation is compared before ec: closing the socket brings a pending
                // operation back with an error, and that request has already been counted.
                if (generation != generation_) return;
                if (ec) return finish(false, "connect: " + ec.message());
                // asio::buffer only refers to the string; it stays valid because runRequests owns
                // it until io.run has returned.
                asio::async_write(socket_, asio::buffer(request_),
                                  [this, generation](const boost::system::error_code& ec, std::size_t) {
                                      if (generation != generation_) return;
                                      if (ec) return finish(false, "write: " + ec.message());
                                      readMore(generation);
                                  });
            });
    }

    bool inFlight() const { return inFlight_; }

    // Called from a 250 ms check, so a 10 s timeout takes effect at the first check after 10 s.
    // finish may start the next request within this call, leaving the lane in flight again.
    void endIfLate(Clock::time_point now) {
        if (inFlight_ && now - startedAt_ > settings_.timeout) {
            finish(false, "no whole reply within " + std::to_string(settings_.timeout.count()) + " s");
        }
    }

private:
    void readMore(std::uint64_t generation) {
        socket_.async_read_some(asio::buffer(buffer_),
                                [this, generation](const boost::system::error_code& ec, std::size_t n) {
                                    if (generation != generation_) return;
                                    onRead(ec, n, generation);
                                });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n, std::uint64_t generation) {
        // Bytes are used before ec is looked at, so a reply completed by this read counts even if
        // an error came with it.
        if (n > 0) {
            reader_->feed(std::string_view(buffer_.data(), n));
            if (reader_->state() == ReplyReader::State::failed)
                return finish(false, "framing: " + reader_->error());
            if (reader_->complete()) return endOfReply();
        }
        // A reply without a stated length ends when the connection closes, so the reader is told
        // of the end before it is asked whether the reply is complete.
        if (ec == asio::error::eof) {
            reader_->finish();
            if (reader_->complete()) return endOfReply();
            return finish(false, "closed before the reply ended");
        }
        if (ec) return finish(false, "read: " + ec.message());
        readMore(generation);
    }

    void onBody(std::string_view piece) {
        if (!settings_.expectedBody || !mismatch_.empty()) return;
        const std::string& want = *settings_.expectedBody;
        // The length test comes first and keeps memcmp inside want: with 10 bytes expected and 8
        // matched, a 3-byte piece fails on 3 > 2. It also keeps matched_ from passing want.size(),
        // so the subtraction cannot wrap.
        if (piece.size() > want.size() - matched_ ||
            std::memcmp(piece.data(), want.data() + matched_, piece.size()) != 0) {
            mismatch_ = "body differs from the expected file";
            return;
        }
        matched_ += piece.size();
    }

    void endOfReply() {
        // Status goes first, so an error reply is reported by its code and not as a differing
        // body.
        if (reader_->status() != 200) return finish(false, "status " + std::to_string(reader_->status()));
        if (!mismatch_.empty()) return finish(false, mismatch_);
        // onBody sees only wrong or surplus bytes; a body that stops early matches in every piece
        // and shows up only here.
        if (settings_.expectedBody && matched_ != settings_.expectedBody->size()) {
            return finish(false, "body shorter than the expected file");
        }
        finish(true, "");
    }

    void finish(bool ok, const std::string& why) {
        inFlight_ = false;
        // next raises the generation as well, but not when the count is used up; this step stops
        // leftover handlers in that case too.
        ++generation_;
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (ok) {
            ++report_.ok;
            report_.latencyMs.push_back(millisecondsBetween(startedAt_, Clock::now()));
        } else {
            ++report_.failed;
            // why may refer to mismatch_, which next clears, so it has to be recorded before next
            // runs.
            report_.errors.add(why);
        }
        next();
    }

    asio::io_context& io_;
    tcp::socket socket_;
    const RequestsSettings& settings_;
    const std::string& request_;
    Progress& progress_;
    RequestsReport& report_;
    std::unique_ptr<ReplyReader> reader_;
    std::array<char, 16384> buffer_{};
    std::uint64_t generation_ = 0;
    Clock::time_point startedAt_;
    std::size_t matched_ = 0;
    std::string mismatch_;
    bool inFlight_ = false;
};

}  // namespace

RequestsReport runRequests(const RequestsSettings& settings) {
    RequestsReport report;
    report.requested = settings.count;
    report.latencyMs.reserve(static_cast<std::size_t>(settings.count));
    const std::string request = getRequest(settings.target, "application/json");

    asio::io_context io(1);
    Progress progress;
    // Handlers keep a pointer to their lane, so each lane is allocated on its own and stays put
    // while the vector grows.
    std::vector<std::unique_ptr<RequestLane>> lanes;
    for (int i = 0; i < settings.concurrency; ++i) {
        lanes.push_back(std::make_unique<RequestLane>(io, settings, request, progress, report));
    }
    const auto started = Clock::now();
    // This only queues the connects; their handlers wait for io.run.
    for (auto& lane : lanes) lane->next();
    PeriodicCheck late(io, std::chrono::milliseconds(250), [&] {
        const auto now = Clock::now();
        for (auto& lane : lanes) lane->endIfLate(now);
        // Asked after the late requests are ended, since a lane may just have begun another. False
        // stops the timer, and io.run then runs out of work.
        return std::any_of(lanes.begin(), lanes.end(), [](const auto& lane) { return lane->inFlight(); });
    });
    late.start();
    io.run();
    report.wallSeconds = millisecondsBetween(started, Clock::now()) / 1000;
    return report;
}

// The report is not const because percentile sorts latencyMs in place.
void printRequestsReport(RequestsReport& report, int concurrency) {
    std::printf("requests            %lld\n", static_cast<long long>(report.requested));
    std::printf("concurrency         %d\n", concurrency);
    std::printf("ok                  %lld\n", static_cast<long long>(report.ok));
    std::printf("failed              %lld\n", static_cast<long long>(report.failed));
    std::printf("wall_s              %.2f\n", report.wallSeconds);
    std::printf("requests_per_s      %.0f\n", report.perSecond());
    std::printf("latency_p50_ms      %.2f\n", percentile(report.latencyMs, 0.5));
    std::printf("latency_p99_ms      %.2f\n", percentile(report.latencyMs, 0.99));
    std::printf("latency_max_ms      %.2f\n", percentile(report.latencyMs, 1.0));
    report.errors.print(stdout);
}

}  // namespace zemtra::load
