// The two upstream transports, each run on an event loop of the test's own in front of a
// mock upstream, held to the same behaviour: what the upstream receives, what the client
// gets back, how failures end, flow control, abandoning, and connection reuse.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/mock_upstream.hpp"
#include "support/test_text.hpp"
#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/upstream/curl/curl_transfer.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"
#include "zemtraproxy/upstream/http1/plain_transfer.hpp"
#include "zemtraproxy/upstream/http1/link_pool.hpp"
#include "zemtraproxy/upstream/curl/upstream_multi.hpp"

namespace zemtra::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Long enough for a sanitized build on a busy machine; a hang fails the test instead of
// blocking it.
constexpr auto kDeadline = 20s;
// Passed to both transfer constructors in prepare() and matched word for word, in quotes, by
// expectErrorReply().
const std::string kUpstreamName = "local";
// Set as each request's client address, so the upstream must see it as the last entry of
// X-Forwarded-For.
const std::string kClientAddress = "10.1.2.3";

// The choice that prepare() turns into a PlainTransfer on the link pool or a CurlTransfer on the
// multi.
enum class Transport { Plain, Curl };

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: absent

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t unusedPort() {
    // Port 0 lets the system pick a free port. The acceptor closes when the function returns,
    // which leaves the port without a listener, so a connection to it is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The client's connection as a transfer sees it: a request body handed out in the pieces
// the script gives, pauses in it, a failure, and a switch for congestion.
class ScriptedClient final : public ClientSide {
public:
    // Ends one takeBody() call with no bytes. The step is used up by that call, so the next call
    // goes on with whatever follows it.
    struct Wait {};
    // Unlike Wait, this step is never removed: each later takeBody() call reports the same error
    // again.
    struct Fail {
        std::string error;
    };
    using Step = std::variant<std::string, Wait, Fail>;

    // Replaces the steps but leaves the offset and the consumed count alone, so it belongs before
    // the first takeBody(). The declared length is taken as given and not checked against the
    // steps, which lets a test promise 10 bytes and deliver 3.
    void script(std::vector<Step> steps, std::int64_t declaredLength) {
        steps_.assign(steps.begin(), steps.end());
        length_ = declaredLength;
    }

    // Only reports the flag. Clearing the flag wakes nobody, so a test must also call
    // resumeReceiving() on the transfer.
    bool congested() const override { return congestedNow; }

    // Hands out bytes from one step at a time and never joins two steps in one piece. With the
    // steps "abc" and "def" and a 16-byte buffer, the calls return 3 bytes, 3 bytes, and then End
    // with 0.
    BodyPiece takeBody(char* buffer, std::size_t size) override {
        while (!steps_.empty()) {
            if (const auto* bytes = std::get_if<std::string>(&steps_.front())) {
                // A step that is used up is removed only on the following call. An empty string is
                // skipped here too, so it never shows up as a Data piece of zero bytes.
                if (offset_ == bytes->size()) {
                    steps_.pop_front();
                    offset_ = 0;
                    continue;
                }
                // The buffer may be smaller than the step. A 100,000-byte step read through a
                // 16,384-byte buffer takes six full pieces and a last one of 1,696 bytes, with
                // offset_ remembering the place in between.
                const std::size_t n = std::min(size, bytes->size() - offset_);
                std::memcpy(buffer, bytes->data() + offset_, n);
                offset_ += n;
                consumed_ += static_cast<std::int64_t>(n);
                return {n, BodyState::Data, {}};
            }
            if (std::holds_alternative<Wait>(steps_.front())) {
                // Removed before the callback and the return, so that the call made after the
                // resume finds the next step and not the same pause.
                steps_.pop_front();
                ++waits;
                if (onWait) onWait();
                return {0, BodyState::Wait, {}};
            }
            // The variant has three alternatives and the other two are ruled out above, so
            // std::get cannot throw here. The error is copied out of the step, which stays at the
            // front.
            return {0, BodyState::Failed, std::get<Fail>(steps_.front()).error};  // and stays failed
        }
        return {0, BodyState::End, {}};
    }

    std::int64_t bodyLength() const override { return length_; }
    // Counts the bytes copied out so far. Waits and failures add nothing to it.
    std::int64_t bodyConsumed() const override { return consumed_; }

    bool congestedNow = false;
    // Counts the pauses actually reached, so a test can tell a body that really stopped and
    // resumed from one that was sent straight through.
    int waits = 0;
    std::function<void()> onWait;  // arranges the resumeSending() after a Wait

private:
    std::deque<Step> steps_;
    std::size_t offset_ = 0;  // into the front step
    // Stays -1 when no body was scripted, the same value that stands for a chunked body.
    std::int64_t length_ = -1;
    std::int64_t consumed_ = 0;
};

// Every byte the client would have been sent.
class CollectedOutput final : public ClientOutput {
public:
    // Takes everything on each call: the bytes are appended here and the caller's string is
    // emptied, so a caller that goes on filling the same string does not send the earlier bytes
    // twice.
    Error send(std::string& bytes) override {
        bytes_ += bytes;
        bytes.clear();
        return {};
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The client's bytes read back with an HTTP parser.
struct ClientView {
    int status = 0;  // 0: no whole head
    Fields head;
    Fields trailers;
    std::string body;
    bool complete = false;  // the reply ended by its own framing
    std::string error;      // why the parser refused the bytes
    std::size_t extra = 0;  // bytes after the end of the reply

    // Repeated fields come back as one joined value, so two Set-Cookie lines a=1 and b=2 read as
    // "a=1, b=2".
    std::string field(std::string_view name) const { return joined(fieldValues(head, name)); }
};

// Parses from the first byte on every call, so it can be used on a reply that is still arriving.
// Three results are possible: an error with the parser's message, an unfinished reply with
// complete false and the body so far, or a complete one with any surplus counted in extra.
ClientView readClientBytes(std::string_view bytes, bool headRequest) {
    http::response_parser<http::string_body> parser;
    // Beast limits the size of a parsed body by default. Without this line a large enough test
    // reply would be reported as a parser error.
    parser.body_limit(boost::none);
    // A reply to HEAD may carry a Content-Length with no body behind it. Without the skip, the
    // parser would wait for those bytes and the view would never be complete.
    if (headRequest) parser.skip(true);
    ClientView view;
    std::size_t headFields = 0;
    while (!bytes.empty() && !parser.is_done()) {
        boost::system::error_code ec;
        // put() may use fewer bytes than it was offered, for example only the head. The loop
        // offers the rest again, and what remains once the parser is done counts as extra.
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        // Running out of input is not an error here: it means the bytes stop inside the head or
        // the body. Leaving the loop, and not the function, keeps the partial body in the view.
        if (ec == http::error::need_more) break;
        if (ec) {
            view.error = ec.message();
            return view;
        }
        // The status doubles as the "head already copied" mark, so later rounds of the loop do not
        // copy the fields a second time.
        if (parser.is_header_done() && view.status == 0) {
            // Without eager parsing the parser stops after the head: later fields are trailers.
            view.status = parser.get().result_int();
            for (const auto& field : parser.get()) {
                view.head.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            // The parser adds trailers to the same container as the head fields, so this count is
            // the only thing that separates the two further down.
            headFields = view.head.size();
        }
    }
    // The end of input is never announced to the parser, so a reply that only a closed connection
    // would end stays incomplete. Complete therefore means that a length, a last chunk or a
    // bodiless reply ended it.
    view.complete = parser.is_done();
    view.extra = bytes.size();
    view.body = parser.get().body();
    std::size_t index = 0;
    for (const auto& field : parser.get()) {
        // With two head fields and one trailer, indexes 0 and 1 are skipped and the third field is
        // taken as the trailer.
        if (index++ < headFields) continue;
        view.trailers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return view;
}

// What a test asks to send.
struct RequestShape {
    std::string method = "GET";
    std::string target = "/v1/models";
    Fields headers;
    // An empty string is not the same as no value: it sends a body of zero bytes with
    // "Content-Length: 0", while no value sends no body framing at all.
    std::optional<std::string> heldBody;
    // An empty list of steps is still a streamed body, one that ends at once.
    std::optional<std::vector<ScriptedClient::Step>> streamedBody;
    std::int64_t declaredLength = -1;  // of a streamed body; -1: chunked
    std::uint16_t port = 0;            // 0: the mock upstream's
};

// The body the upstream should receive for a request that ends well.
std::string bodyOf(const RequestShape& shape) {
    // A held body wins if both kinds are set. For a streamed one the string steps are joined, and
    // Wait and Fail steps add nothing.
    if (shape.heldBody) return *shape.heldBody;
    std::string body;
    if (shape.streamedBody) {
        for (const auto& step : *shape.streamedBody) {
            if (const auto* bytes = std::get_if<std::string>(&step)) body += *bytes;
        }
    }
    return body;
}

// One request and everything its transfer refers to. Members go in reverse order of need:
// the transfer before what it writes to and reads from.
struct Exchange {
    Exchange(asio::io_context& ioc, bool headRequest)
        : reply(output, 11, headRequest, true, [] { return true; }), resumeTimer(ioc) {}

    // Depends on the done callback alone, so it stays false for a transfer that was abandoned.
    bool ended() const { return doneCalls > 0; }
    // Reads all collected output anew, which makes it usable as a condition to poll while the
    // reply is still coming in. The request's method decides whether a body is expected.
    ClientView view() const { return readClientBytes(output.bytes(), request.method == "HEAD"); }

    OutgoingRequest request;
    // The request holds a pointer to this string, so it has to stay in place and unchanged while
    // the transfer runs.
    std::string heldBody;
    ScriptedClient client;
    // Declared before the reply, which is constructed on top of it.
    CollectedOutput output;
    ClientReply reply;
    asio::steady_timer resumeTimer;
    std::unique_ptr<UpstreamTransfer> transfer;
    std::optional<ForwardOutcome> outcome;
    // A counter and not a flag, so a test can also require that the callback was not called at
    // all.
    int doneCalls = 0;
};

// Scripts one reply per request, in order (the last one repeats), and tells the upstream
// connections apart: the mock serves each connection on a thread of its own, and joins
// none of them before it stops, so no thread id is reused meanwhile.
class ReplyScript {
public:
    // Needs at least one reply, because next() computes the last index as the size minus one.
    explicit ReplyScript(std::vector<Reply> replies) : replies_(std::move(replies)) {}

    // The returned handler shares ownership of the script. The mock can go on calling it from its
    // threads while the test keeps its own pointer to read connections() afterwards.
    static MockUpstream::Handler handler(std::shared_ptr<ReplyScript> script) {
        return [script = std::move(script)](const ReceivedRequest&) { return script->next(); };
    }
    std::size_t connections() const {
        std::lock_guard lock(mu_);
        return threads_.size();
    }

private:
    Reply next() {
        std::lock_guard lock(mu_);
        threads_.insert(std::this_thread::get_id());
        // The index is taken before the increment and capped at the last reply. With two replies,
        // four requests get indexes 0, 1, 1 and 1.
        return replies_[std::min(served_++, replies_.size() - 1)];
    }

    // Guards the counter and the thread ids, which the mock's threads change while the test thread
    // may be reading. It is mutable so that the const connections() can lock it.
    mutable std::mutex mu_;
    std::vector<Reply> replies_;
    std::size_t served_ = 0;
    std::set<std::thread::id> threads_;
};

// Drives either transport along one path: prepare() builds an Exchange, start() launches it, and
// runUntil() or runFor() turns the event loop on the test's thread while the mock answers from
// threads of its own. Nothing on the loop advances unless a test runs it, and several tests build
// on that.
class TransferFixture : public ::testing::Test {
protected:
    // Runs once for each test suite derived from this fixture, so initCurl() can be called more
    // than once in a process.
    static void SetUpTestSuite() { initCurl(); }

    // The order matters. Transfers go before the pool and the multi they were built on, and the
    // work guard is released before the last poll. That poll runs only handlers that are already
    // due and does not wait for others.
    void TearDown() override {
        // Only the transfers are destroyed here. The exchanges stay until the fixture is gone, so
        // a handler run by the final poll still finds the output and the counters it refers to.
        for (auto& exchange : exchanges_) exchange->transfer.reset();
        pool.shutdown();
        multi.shutdown();
        work_.reset();
        ioc.poll();  // the ends of what was cancelled
    }

    virtual Transport transport() const = 0;

    // Builds the whole exchange but starts nothing, which gives a test the chance to change the
    // client first, as the congestion test does. The reference stays valid until the fixture is
    // destroyed.
    Exchange& prepare(const RequestShape& shape) {
        // Each exchange has its own heap allocation, so its address survives the growth of the
        // vector. The lambdas below capture it by reference and depend on that.
        auto& x = *exchanges_.emplace_back(std::make_unique<Exchange>(ioc, shape.method == "HEAD"));
        const std::string host = "127.0.0.1:" + std::to_string(shape.port != 0 ? shape.port : upstream.port());
        x.request.method = shape.method;
        x.request.target = shape.target;
        x.request.url = "http://" + host + shape.target;
        x.request.host = host;
        x.request.loopback = true;
        for (const auto& [name, value] : shape.headers) x.request.clientHeaders.add(name, value);
        x.request.clientAddress = kClientAddress;
        if (shape.heldBody) {
            x.heldBody = *shape.heldBody;
            // Points at the exchange's copy and not into the shape, which is often a temporary
            // that is gone before the transfer ends.
            x.request.body = &x.heldBody;
        }
        if (shape.streamedBody) {
            x.request.streamedBody = true;
            x.client.script(*shape.streamedBody, shape.declaredLength);
        }
        // The body resumes a little later, as a client's next bytes would, never from inside takeBody.
        x.client.onWait = [&x] {
            x.resumeTimer.expires_after(20ms);
            x.resumeTimer.async_wait([&x](const boost::system::error_code& ec) {
                // A cancelled or destroyed timer still delivers its handler, with an error set.
                // The check has to come first, because the exchange may no longer be usable then.
                if (!ec) x.transfer->resumeSending();
            });
        };
        // Comes last, when the request is filled in and the client is scripted. The two
        // constructors differ here only in their first argument, so the tests can treat the
        // results alike.
        if (transport() == Transport::Plain) {
            x.transfer = std::make_unique<PlainTransfer>(pool, x.request, x.reply, x.client, kUpstreamName);
        } else {
            x.transfer = std::make_unique<CurlTransfer>(multi, x.request, x.reply, x.client, kUpstreamName);
        }
        return x;
    }

    // Like the client's connection: a reply that did not break off is ended on the spot.
    void start(Exchange& x) {
        // The callback records the outcome and counts its calls. It writes into the exchange,
        // which therefore has to outlive the transfer.
        x.transfer->start([&x](ForwardOutcome outcome) {
            ++x.doneCalls;
            x.outcome = outcome;
            // Finishing a reply that broke off would give it a proper ending and hide the cut from
            // the client. An error reply is finished like a complete one.
            if (outcome != ForwardOutcome::CloseConnection) (void)x.reply.finish();
        });
    }

    // Sends the request and runs the loop until its transfer ends.
    Exchange& forward(const RequestShape& shape) {
        Exchange& x = prepare(shape);
        start(x);
        // A fatal assertion cannot be used in a function that returns a value. After a timeout the
        // outcome is still empty, so the caller's own check of it fails as well.
        EXPECT_TRUE(runUntil([&] { return x.ended(); })) << "the transfer did not end";
        return x;
    }

    // Tests the condition before running anything, so one that already holds returns true without
    // touching the loop. A false result means kDeadline has passed.
    bool runUntil(const std::function<bool()>& reached) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!reached()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            // Runs at most one handler and gives up after 10 ms. The short slice is needed because
            // some conditions are changed by the mock's threads, which do not wake this loop.
            ioc.run_one_for(10ms);
        }
        return true;
    }
    // Runs for the full time even if nothing happens, since the work guard keeps the loop from
    // ending early. Tests use it to give unwanted events time to show up.
    void runFor(std::chrono::milliseconds duration) { ioc.run_for(duration); }

    // The upstream's last request, once it has arrived.
    std::optional<ReceivedRequest> lastRequest(std::size_t expectedCount) const {
        // The mock records requests on its own threads, so one may be counted slightly later than
        // its transfer ends. This wait blocks the test's thread and does not run the loop, so it
        // is meant for transfers that have already ended.
        if (!upstream.waitForRequests(expectedCount, 5s)) return std::nullopt;
        return upstream.requests().back();
    }

    // Checks the 502 error reply the client got and returns its message.
    std::string expectErrorReply(const Exchange& x) const {
        EXPECT_EQ(x.outcome, ForwardOutcome::ErrorReply);
        const ClientView view = x.view();
        EXPECT_EQ(view.status, 502);
        EXPECT_EQ(view.field("Content-Type"), "application/json");
        EXPECT_TRUE(view.complete) << x.output.bytes();
        boost::system::error_code ec;
        // This overload reports bad JSON through ec and does not throw. The value is then null,
        // each lookup below yields a null pointer in turn, and the single check after them covers
        // every way the shape can be wrong.
        const auto body = boost::json::parse(view.body, ec);
        const auto* object = body.if_object();
        const auto* error = object ? object->if_contains("error") : nullptr;
        const auto* fields = error ? error->if_object() : nullptr;
        const auto* type = fields ? fields->if_contains("type") : nullptr;
        const auto* message = fields ? fields->if_contains("message") : nullptr;
        if (ec || !type || !type->is_string() || !message || !message->is_string()) {
            ADD_FAILURE() << "not the error reply: " << view.body;
            return {};
        }
        EXPECT_EQ(type->as_string(), "upstream_error");
        const std::string text(message->as_string());
        // Only the frame of the message is fixed. The reason between the parentheses is left open,
        // and the whole text is returned so that a caller can look for a particular reason in it.
        EXPECT_TRUE(text.starts_with("Zemtra-proxy: upstream \"" + kUpstreamName + "\" unreachable (") &&
                    text.ends_with(")"))
            << text;
        return text;
    }

    MockUpstream upstream;
    // Declared before the multi, the pool and the work guard, which are all built on it, so it is
    // destroyed after them.
    asio::io_context ioc;
    UpstreamMulti multi{ioc, nullptr, 8};
    LinkPool pool{ioc, 8};

private:
    // Without the guard, the loop would stop as soon as it had no work, and later runs would
    // return at once, because nothing here calls restart().
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
    // Keeps every exchange of a test until the end, so a reference to the first one can still be
    // read after a second request was sent.
    std::vector<std::unique_ptr<Exchange>> exchanges_;
};

// Each test written against this class runs once per transport, with the parameter deciding what
// prepare() builds.
class BothTransports : public TransferFixture, public ::testing::WithParamInterface<Transport> {
protected:
    Transport transport() const override { return GetParam(); }
};

// For checks that look into the link pool, which prepare() hands to the plain transfer only.
class PlainTransport : public TransferFixture {
protected:
    Transport transport() const override { return Transport::Plain; }
};

// Checks in both directions: each expected field must arrive with its value, and each field that
// arrives must be an expected one. Anything a transport adds on its own, such as a default Accept,
// therefore fails the test.
TEST_P(BothTransports, UpstreamGetsTheClientsFieldsWithoutHopByHopOnes) {
    const std::string host = "127.0.0.1:" + std::to_string(upstream.port());
    const std::string chat = R"({"model":"m"})";
    struct Case {
        const char* what;
        RequestShape request;
        Fields expected;  // every field the upstream gets, and no other
    };
    // Some drops depend on values. X-Drop-Me goes because Connection names it, and Te is dropped
    // as "gzip" but kept as "trailers". In the second case the client's Content-Length of 999
    // gives way to the real 13 bytes, and two X-Forwarded-For lines become one value ending in the
    // client's address.
    const std::vector<Case> cases = {
        {"hop-by-hop fields dropped, Host replaced, nothing added",
         {.method = "GET",
          .target = "/v1/models?limit=2&after=a%2Fb",
          .headers = {{"Host", "proxy.example:5100"},
                      {"X-Custom", "one"},
                      {"Authorization", "Bearer k"},
                      {"Connection", "keep-alive, X-Drop-Me"},
                      {"X-Drop-Me", "1"},
                      {"Keep-Alive", "timeout=5"},
                      {"Proxy-Connection", "keep-alive"},
                      {"Proxy-Authorization", "Basic eDp5"},
                      {"Te", "gzip"},
                      {"Trailer", "X-Checksum"},
                      {"Upgrade", "h2c"}}},
         {{"X-Custom", "one"}, {"Authorization", "Bearer k"}, {"Host", host}, {"X-Forwarded-For", kClientAddress}}},
        {"client values kept, forwarded-for appended, held body framed anew",
         {.method = "POST",
          .target = "/v1/chat/completions",
          .headers = {{"Te", "trailers"},
                      {"User-Agent", "probe/1.0"},
                      {"Accept", "text/event-stream"},
                      {"Content-Type", "application/json"},
                      {"Content-Length", "999"},
                      {"X-Forwarded-For", "10.0.0.1"},
                      {"X-Forwarded-For", "10.0.0.2"}},
          .heldBody = chat},
         {{"Te", "trailers"},
          {"User-Agent", "probe/1.0"},
          {"Accept", "text/event-stream"},
          {"Content-Type", "application/json"},
          {"Host", host},
          {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, " + kClientAddress},
          {"Content-Length", std::to_string(chat.size())}}},
        {"streamed body: the client's Expect answered here, no Content-Type or Accept added",
         {.method = "PUT",
          .target = "/v1/files/a%20b",
          .headers = {{"Content-Length", "6"}, {"Expect", "100-continue"}},
          .streamedBody = std::vector<ScriptedClient::Step>{"abc", "def"},
          .declaredLength = 6},
         {{"Host", host}, {"X-Forwarded-For", kClientAddress}, {"Content-Length", "6"}}},
        {"chunked body framed by the transport",
         {.method = "POST",
          .target = "/v1/embeddings",
          .headers = {{"Transfer-Encoding", "chunked"}},
          .streamedBody = std::vector<ScriptedClient::Step>{"abc"}},
         {{"Host", host}, {"X-Forwarded-For", kClientAddress}, {"Transfer-Encoding", "chunked"}}},
        {"no body, no framing", {.method = "DELETE", .target = "/v1/files/x"},
         {{"Host", host}, {"X-Forwarded-For", kClientAddress}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mock keeps its requests across the cases, so each case waits for one more than it
        // found at the start.
        const std::size_t before = upstream.requestCount();
        const Exchange& x = forward(c.request);
        EXPECT_EQ(x.outcome, ForwardOutcome::Complete);
        const auto got = lastRequest(before + 1);
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->method, c.request.method);
        EXPECT_EQ(got->target, c.request.target);
        EXPECT_EQ(got->body, bodyOf(c.request));
        for (const auto& [name, value] : c.expected) EXPECT_EQ(joined(fieldValues(got->headers, name)), value) << name;
        for (const auto& [name, value] : got->headers) {
            EXPECT_TRUE(findField(c.expected, name)) << "field the client did not send: " << name << ": " << value;
        }
    }
}

TEST_P(BothTransports, RequestBodyArrivesWholeInEveryForm) {
    using Steps = std::vector<ScriptedClient::Step>;
    // The odd size makes the last of the three pieces one byte longer than the others, so a body
    // cut at a round number is noticed.
    const std::string big = patterned(300'001);
    const std::string a = big.substr(0, 100'000), b = big.substr(100'000, 100'000), c3 = big.substr(200'000);
    struct Case {
        const char* what;
        RequestShape request;
        std::optional<std::string> contentLength;  // nullopt: chunked
        int waits;
    };
    // The declared 22 is the sum of two 11-byte halves. The pause falls exactly between them,
    // where a transport could mistake an empty read for the end of the body.
    const std::vector<Case> cases = {
        {"held whole", {.method = "POST", .heldBody = big}, std::to_string(big.size()), 0},
        {"held whole, empty", {.method = "POST", .heldBody = ""}, "0", 0},
        {"streamed in pieces, known length",
         {.method = "POST", .streamedBody = Steps{a, b, c3}, .declaredLength = std::int64_t(big.size())},
         std::to_string(big.size()), 0},
        {"streamed, empty", {.method = "POST", .streamedBody = Steps{}, .declaredLength = 0}, "0", 0},
        {"streamed chunked", {.method = "POST", .streamedBody = Steps{a, b, c3}}, std::nullopt, 0},
        {"streamed with a wait, known length",
         {.method = "POST", .streamedBody = Steps{"first half ", ScriptedClient::Wait{}, "second half"},
          .declaredLength = 22},
         "22", 1},
        {"streamed chunked with a wait",
         {.method = "POST", .streamedBody = Steps{"first half ", ScriptedClient::Wait{}, "second half"}},
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = upstream.requestCount();
        const Exchange& x = forward(c.request);
        EXPECT_EQ(x.outcome, ForwardOutcome::Complete);
        EXPECT_EQ(x.client.waits, c.waits);
        const auto got = lastRequest(before + 1);
        ASSERT_TRUE(got);
        const std::string body = bodyOf(c.request);
        EXPECT_EQ(got->body.size(), body.size());
        // Compared as a plain condition, since EXPECT_EQ would print both bodies, some 300,000
        // bytes each, on a mismatch.
        EXPECT_TRUE(got->body == body) << "body bytes differ";
        EXPECT_EQ(got->header("Content-Length"), c.contentLength);
        EXPECT_EQ(got->chunked, !c.contentLength);
        // libcurl can add an Expect field of its own to larger uploads, so its absence is checked
        // for every form of body.
        EXPECT_EQ(got->header("Expect"), std::nullopt);
    }
}

TEST_P(BothTransports, ReplyReachesTheClientAsTheUpstreamSentIt) {
    // Announces 42 bytes and has no body. A transport that waited for them after a HEAD request
    // would not end with a complete reply.
    Reply headReply;
    headReply.headers = {{"Content-Type", "application/json"}, {"Content-Length", "42"}};
    struct Case {
        const char* what;
        std::string method;
        Reply reply;
        int status;
        Expected fields;
        std::string body;
        Fields trailers;
    };
    // The raw replies spell out exact bytes where the framing itself is the subject: trailers, a
    // body ended by closing, interim replies and a 204. In the first case Connection names X-Hop,
    // so both fields must be missing from what the client gets.
    const std::vector<Case> cases = {
        {"status, fields and a body by length",
         "GET",
         Reply::text(201, "created")
             .header("X-Upstream", "yes")
             .header("Set-Cookie", "a=1")
             .header("Set-Cookie", "b=2")
             .header("Keep-Alive", "timeout=5")
             .header("Connection", "X-Hop")
             .header("X-Hop", "1"),
         201,
         {{"Content-Type", "text/plain"},
          {"Content-Length", "7"},
          {"X-Upstream", "yes"},
          {"Set-Cookie", "a=1, b=2"},
          {"Keep-Alive", std::nullopt},
          {"X-Hop", std::nullopt},
          {"Connection", std::nullopt}},
         "created",
         {}},
        {"an error status like any other",
         "GET",
         Reply::json(503, R"({"error":"busy"})"),
         503,
         {{"Content-Type", "application/json"}},
         R"({"error":"busy"})",
         {}},
        {"chunked, in pieces with a pause",
         "GET",
         Reply::stream().chunk("data: 1\n\n").pause(30ms).chunk("data: 2\n\n"),
         200,
         {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}},
         "data: 1\n\ndata: 2\n\n",
         {}},
        {"chunked with trailers",
         "GET",
         Reply::rawBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                         "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n"),
         200,
         {{"Trailer", std::nullopt}},
         "hello world",
         {{"X-Checksum", "abc"}}},
        {"body until the upstream closes",
         "GET",
         Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nno length, ends with the connection"),
         200,
         {{"Content-Type", "text/plain"}},
         "no length, ends with the connection",
         {}},
        {"HEAD: the length is kept, no body waited for",
         "HEAD", headReply, 200, {{"Content-Type", "application/json"}, {"Content-Length", "42"}}, "", {}},
        {"interim replies dropped",
         "GET",
         Reply::rawBytes("HTTP/1.1 100 Continue\r\n\r\n"
                         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         200,
         {{"Link", std::nullopt}, {"Content-Length", "2"}},
         "ok",
         {}},
        {"204 without a body",
         "GET",
         Reply::rawBytes("HTTP/1.1 204 No Content\r\nX-Request-Id: 7\r\n\r\n"),
         204,
         {{"X-Request-Id", "7"}, {"Transfer-Encoding", std::nullopt}},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        upstream.setReply(c.reply);
        const Exchange& x = forward({.method = c.method});
        EXPECT_EQ(x.outcome, ForwardOutcome::Complete);
        const ClientView view = x.view();
        // The surplus count matters as much as completeness: a body sent after a HEAD or 204
        // reply, or a chunk ending too many, would show up as extra bytes.
        EXPECT_TRUE(view.complete && view.error.empty() && view.extra == 0) << x.output.bytes();
        EXPECT_EQ(view.status, c.status);
        for (const auto& [name, value] : c.fields) {
            const auto values = fieldValues(view.head, name);
            // No value means the field must be absent, which is stricter than being empty.
            if (value) {
                EXPECT_EQ(joined(values), *value) << name;
            } else {
                EXPECT_TRUE(values.empty()) << name << ": " << joined(values);
            }
        }
        EXPECT_EQ(view.body, c.body);
        EXPECT_EQ(view.trailers, c.trailers);
    }
}

TEST_P(BothTransports, UnreachableUpstreamGetsTheErrorReply) {
    // The port in the shape overrides the mock's, so the connection attempt itself fails and the
    // mock sees nothing.
    const Exchange& x = forward({.port = unusedPort()});
    expectErrorReply(x);
}

TEST_P(BothTransports, GarbledReplyHeadGetsTheErrorReply) {
    // In each case the upstream's bytes never form a valid, whole head. Nothing can have been
    // passed on to the client yet, which is why a clean 502 is still possible.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not HTTP", "garbage\r\n\r\n"},
        {"status line cut off", "HTTP/1.1 20"},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
        {"field without a colon", "HTTP/1.1 200 OK\r\nBad Field\r\nContent-Length: 2\r\n\r\nok"},
        {"nothing at all", ""},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        upstream.setReply(Reply::rawBytes(bytes));
        const Exchange& x = forward({});
        expectErrorReply(x);
    }
}

TEST_P(BothTransports, ReplyCutMidBodyClosesTheClientAfterTheBytesBeforeTheCut) {
    // Both replies deliver a valid head and 10 body bytes. The first then lacks 90 of its promised
    // 100, the second its last chunk.
    const std::vector<std::pair<const char*, Reply>> cases = {
        {"by length", Reply::text(200, "").header("Content-Length", "100").chunk("first part").closeConnection()},
        {"chunked", Reply::stream(200, "text/plain").chunk("first part").closeConnection()},
    };
    for (const auto& [what, reply] : cases) {
        SCOPED_TRACE(what);
        upstream.setReply(reply);
        const Exchange& x = forward({});
        // The client already has a 200 status, so an error reply is no longer an option. Closing
        // the connection is the only way left to show that the body is incomplete.
        EXPECT_EQ(x.outcome, ForwardOutcome::CloseConnection);
        const ClientView view = x.view();
        EXPECT_EQ(view.status, 200);
        EXPECT_TRUE(view.error.empty()) << view.error;
        EXPECT_FALSE(view.complete) << "the client was told the reply ended";
        EXPECT_EQ(view.body, "first part");
    }
}

TEST_P(BothTransports, FailingRequestBodyEndsTheTransfer) {
    using Steps = std::vector<ScriptedClient::Step>;
    const ScriptedClient::Fail lost{"client connection lost"};
    struct Case {
        const char* what;
        Steps steps;
        std::int64_t length;
    };
    // The declared 10 bytes are never reached: the script gives 0 or 3 and then fails. The
    // upstream is left waiting for the rest, so its connection cannot serve another request.
    const std::vector<Case> cases = {
        {"before any byte", Steps{lost}, 10},
        {"after some bytes", Steps{"abc", lost}, 10},
        {"chunked, after some bytes", Steps{"abc", lost}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t closedBefore = upstream.peerClosedCount();
        const Exchange& x = forward({.method = "POST", .streamedBody = c.steps, .declaredLength = c.length});
        // The client's own error text has to appear inside the reply's message, not just some
        // general reason.
        EXPECT_NE(expectErrorReply(x).find(lost.error), std::string::npos);
        EXPECT_TRUE(upstream.waitForPeerClosed(closedBefore + 1, 5s)) << "the half-sent request stayed open";
    }
}

TEST_P(BothTransports, CongestedClientHoldsTheReplyBackUntilResumed) {
    // 4 MiB is sixteen times the 256 KiB allowed below, so a transport that ignores congestion
    // clearly exceeds the limit.
    const std::string big = patterned(4 << 20);
    upstream.setReply(Reply::text(200, big, "application/octet-stream"));
    Exchange& x = prepare({});
    // Set before the start, so the client is congested from the first reply byte on.
    x.client.congestedNow = true;
    start(x);
    // The blank line ends the head. The head has to get through even to a congested client; only
    // the body is held back.
    ASSERT_TRUE(runUntil([&] { return x.output.bytes().find("\r\n\r\n") != std::string::npos; }))
        << "no head while congested";
    runFor(300ms);
    EXPECT_FALSE(x.ended());
    // A limit and not zero, because bytes already read when the transfer stops may still be passed
    // on.
    EXPECT_LT(x.output.bytes().size(), 256u * 1024) << "reply bytes taken while the client was congested";

    // Cleared before the resume, since a transfer that asks again while resuming would otherwise
    // still find the client congested.
    x.client.congestedNow = false;
    x.transfer->resumeReceiving();
    ASSERT_TRUE(runUntil([&] { return x.ended(); })) << "the transfer did not end after resuming";
    EXPECT_EQ(x.outcome, ForwardOutcome::Complete);
    const ClientView view = x.view();
    EXPECT_TRUE(view.complete);
    EXPECT_EQ(view.body.size(), big.size());
    EXPECT_TRUE(view.body == big) << "reply bytes differ";
}

TEST_P(BothTransports, AbandonedTransferCallsNothingAndClosesTheUpstream) {
    // Keeps the mock from sending its second chunk until the test opens it, so the abandon is
    // certain to fall in the middle of the body.
    auto rest = std::make_shared<Gate>();
    struct Case {
        const char* what;
        Reply reply;
        std::string seenFirst;  // what the client has before the abandon; empty: nothing yet
        std::shared_ptr<Gate> gate;
    };
    const std::vector<Case> cases = {
        {"before the reply head", Reply::never(), "", nullptr},
        {"mid-body", Reply::stream(200, "text/plain").chunk("first").waitFor(rest).chunk("rest"), "first", rest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        upstream.setReply(c.reply);
        const std::size_t requestsBefore = upstream.requestCount();
        const std::size_t closedBefore = upstream.peerClosedCount();
        Exchange& x = prepare({});
        start(x);
        // The request must have reached the mock and the client must have exactly the expected
        // bytes. In the first case the body is empty from the start, so the request count alone
        // decides.
        ASSERT_TRUE(runUntil([&] {
            return upstream.requestCount() > requestsBefore && x.view().body == c.seenFirst;
        }));
        x.transfer->abandon();
        EXPECT_FALSE(x.transfer->running());
        // A copy taken right after the abandon, to be compared once the loop has run on.
        const std::string sent = x.output.bytes();
        if (c.gate) c.gate->open();  // the mock notices a closed connection only when it writes or reads
        EXPECT_TRUE(runUntil([&] { return upstream.peerClosedCount() > closedBefore; }))
            << "the upstream connection stayed open";
        // Gives a late callback or late bytes time to appear before both are ruled out.
        runFor(100ms);
        EXPECT_EQ(x.doneCalls, 0);
        EXPECT_EQ(x.output.bytes(), sent) << "bytes reached the client after the abandon";
    }
}

TEST_P(BothTransports, ConsecutiveRequestsShareOneUpstreamConnection) {
    auto script = std::make_shared<ReplyScript>(std::vector<Reply>{Reply::text(200, "one"), Reply::text(200, "two")});
    upstream.setHandler(ReplyScript::handler(script));
    for (const std::string body : {"one", "two"}) {
        // Each request ends before the next begins, so its connection is free to be taken again.
        // The differing bodies show that the second reply is not a leftover of the first.
        const Exchange& x = forward({});
        EXPECT_EQ(x.outcome, ForwardOutcome::Complete);
        EXPECT_EQ(x.view().body, body);
    }
    EXPECT_EQ(script->connections(), 1u);
}

TEST_P(BothTransports, IdleConnectionClosedByTheUpstreamIsNoFailure) {
    struct Case {
        const char* what;
        Reply first;
        bool loopRunsBetween;  // else the close is only found when the connection is taken
    };
    const std::vector<Case> cases = {
        {"closed while idle", Reply::text(200, "ok").closeConnection(), true},
        {"closed just before reuse", Reply::text(200, "ok").closeConnection(), false},
        {"announced with Connection: close", Reply::text(200, "ok").header("Connection", "close"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new script for each case starts its count of connections at zero. A connection left
        // over from the previous case counts as one as soon as it carries a request here.
        auto script = std::make_shared<ReplyScript>(std::vector<Reply>{c.first, Reply::text(200, "second")});
        upstream.setHandler(ReplyScript::handler(script));
        const std::size_t before = upstream.requestCount();
        const Exchange& first = forward({});
        EXPECT_EQ(first.outcome, ForwardOutcome::Complete);
        EXPECT_EQ(first.view().body, "ok");
        if (c.loopRunsBetween) {
            // Running the loop lets the transport notice the close while the connection is idle.
            // In the other branch the thread only sleeps, so the next request is the first to meet
            // the dead connection.
            runFor(200ms);
        } else {
            std::this_thread::sleep_for(100ms);  // the close arrives; the loop has not seen it
        }
        const Exchange& second = forward({});
        EXPECT_EQ(second.outcome, ForwardOutcome::Complete);
        EXPECT_EQ(second.view().body, "second");
        // Exactly two requests recorded and two connections used: the second request went out on a
        // fresh connection and the upstream did not receive it twice.
        EXPECT_EQ(upstream.requestCount(), before + 2);
        EXPECT_EQ(script->connections(), 2u);
    }
}

TEST_F(PlainTransport, PoolKeepsALinkUntilTheUpstreamClosesIt) {
    upstream.setReply(Reply::text(200, "ok"));
    EXPECT_EQ(forward({}).outcome, ForwardOutcome::Complete);
    EXPECT_EQ(pool.idleCount(), 1u) << "a link whose reply ended cleanly is kept";

    upstream.setReply(Reply::text(200, "ok").header("Connection", "close"));
    EXPECT_EQ(forward({}).outcome, ForwardOutcome::Complete);
    // This request could take the link kept by the first one. Since the count drops to zero, that
    // link was used and then dropped, not set aside next to a new one.
    EXPECT_EQ(pool.idleCount(), 0u) << "a link the upstream said it closes is not kept";

    upstream.setReply(Reply::text(200, "ok").closeConnection());
    EXPECT_EQ(forward({}).outcome, ForwardOutcome::Complete);
    // This reply does not announce the close, so the link goes back to the pool like any other. It
    // leaves only when the loop runs again and the close is seen.
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_TRUE(runUntil([&] { return pool.idleCount() == 0; })) << "the closed link stayed in the pool";
}

INSTANTIATE_TEST_SUITE_P(Transports, BothTransports, ::testing::Values(Transport::Plain, Transport::Curl),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             // GoogleTest appends this to the test names, where it must be unique
                             // and made of letters, digits or underscores.
                             return info.param == Transport::Plain ? "Plain" : "Curl";
                         });

}  // namespace
}  // namespace zemtra::test
