/*
 * Drives a blocking HTTP client against mock upstreams and checks both ends: what the caller gets
 * back and what the server received. A call reports failure in two places: the returned Error
 * covers what goes wrong before a reply head, while bodyError covers a body cut off later, with
 * the status and the partial body kept. The time-out belongs to the client, the body cap to the
 * request and the stop token to the call. One client may be shared between threads.
 */
#include "zemtraproxy/upstream/curl/blocking_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/mock_upstream.hpp"

namespace zemtra {
namespace {

using namespace std::chrono_literals;
using test::MockUpstream;
using test::Reply;

// Tests that expect a reply allow whole seconds; the failure test uses 500 ms, which keeps the
// wait for a silent server short.
BlockingClient::Options within(std::chrono::milliseconds timeout) { return {.timeout = timeout}; }

TEST(BlockingClient, SendsTheRequestAsGivenAndReadsTheReply) {
    MockUpstream upstream;
    upstream.setReply(Reply::json(201, R"({"ok":true})").header("X-Reply", "1"));
    BlockingClient client(within(5s));

    HttpRequest request{.method = "POST", .url = upstream.url("/v1/x?q=1"),
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                        .body = R"({"a":1})"};
    HttpReply reply;
    // headArrived is compared with this steady time, which a change of the system clock cannot
    // move.
    const auto sent = std::chrono::steady_clock::now();
    const Error error = client.send(request, reply);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(reply.status, 201);
    // The status text holds the code as well as the reason phrase.
    EXPECT_EQ(reply.statusText, "201 Created");
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_TRUE(reply.bodyError.empty());
    EXPECT_GE(reply.headArrived, sent);

    ASSERT_EQ(upstream.requestCount(), 1u);
    const auto got = upstream.requests().front();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/x?q=1");
    EXPECT_EQ(got.body, R"({"a":1})");
    EXPECT_EQ(got.header("Authorization"), "Bearer k");
    // Nothing of libcurl's own that the caller did not ask for.
    EXPECT_EQ(got.header("Accept"), std::nullopt);
    EXPECT_EQ(got.header("Expect"), std::nullopt);
}

TEST(BlockingClient, KeepsTheBodyUpToItsCap) {
    MockUpstream upstream;
    // Large enough to arrive in many reads, so the cap must hold across pieces and not just within
    // the first.
    const std::string big(300 * 1024, 'x');
    upstream.setReply(Reply::text(200, big));
    BlockingClient client(within(5s));
    // A body over the cap is cut, and that counts as success. The caps sit on the edges: with a
    // body of 307200 bytes the sizes kept are 0, 1, 1000, 307200 and, for a cap of 307201, again
    // 307200.
    for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, big.size(), big.size() + 1}) {
        SCOPED_TRACE(cap);
        HttpReply reply;
        ASSERT_FALSE(client.send({.url = upstream.url("/big"), .bodyCap = cap}, reply));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), std::min(cap, big.size()));
        EXPECT_TRUE(reply.bodyError.empty()) << reply.bodyError;
    }
}

TEST(BlockingClient, RefusesWhatIsNotPlainHttp) {
    MockUpstream upstream;
    upstream.setReply(Reply::text(302, "").header("Location", "file:///etc/passwd"));
    BlockingClient client(within(5s));
    // The header value holds a line break, which sent as it is would start a second field. The
    // last URL needs its explicit length of 19: built from the bare literal, the string would end
    // after 17 characters, before the NUL.
    const std::vector<HttpRequest> refused = {
        {.url = "file:///etc/passwd"},
        {.url = "ftp://127.0.0.1/x"},
        {.url = "gopher://127.0.0.1/x"},
        {.url = upstream.url("/redirect")},  // a redirect to file: is not followed
        {.url = upstream.url("/x"), .headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
        {.url = std::string("http://127.0.0.1/\0x", 19)},
    };
    for (const auto& request : refused) {
        SCOPED_TRACE(request.url);
        HttpReply reply;
        const Error error = client.send(request, reply);
        // The status alone would not catch the request with the line break, since the mock answers
        // 302 to whatever reaches it; the request count at the end does.
        if (!error) {
            // The redirect: its own reply comes back, and the file is never read.
            EXPECT_EQ(reply.status, 302);
            EXPECT_EQ(reply.body.find("root:"), std::string::npos);
        }
    }
    // Only the redirect reached the upstream; the rest failed before anything was sent.
    EXPECT_EQ(upstream.requestCount(), 1u);
}

TEST(BlockingClient, FailuresBeforeTheHeadAreErrorsAndAfterItBodyErrors) {
    // The three cases share this client, so a failed call must not spoil the next one.
    BlockingClient client(within(500ms));
    {
        SCOPED_TRACE("connection refused");
        MockUpstream gone;
        // Taken while the server still runs; after stop it names a port where nothing listens.
        const std::string url = gone.url("/");
        gone.stop();
        HttpReply reply;
        const Error error = client.send({.url = url}, reply);
        EXPECT_TRUE(error);
        EXPECT_FALSE(error.message().empty());
    }
    {
        SCOPED_TRACE("no answer within the time-out");
        MockUpstream silent;
        silent.setReply(Reply::never());
        HttpReply reply;
        const Error error = client.send({.url = silent.url("/")}, reply);
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.message();
    }
    {
        SCOPED_TRACE("cut after the head");
        MockUpstream cutting;
        // The head promises 100 bytes and only 7 follow. Because the head came whole, the call
        // itself succeeds and bodyError alone tells of the cut.
        cutting.setReply(Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
        HttpReply reply;
        const Error error = client.send({.url = cutting.url("/")}, reply);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "partial");
        EXPECT_FALSE(reply.bodyError.empty());
    }
}

TEST(BlockingClient, StopEndsAWaitingCallAtOnce) {
    MockUpstream silent;
    silent.setReply(Reply::never());
    // Far longer than the 2 s allowed below, so a call that ends in time was ended by the stop and
    // not by its time-out.
    BlockingClient client(within(60s));
    std::stop_source stop;
    // The future's destructor waits for the task, so the objects captured by reference outlive the
    // call even when an assertion leaves the test early.
    auto call = std::async(std::launch::async, [&] {
        HttpReply reply;
        return client.send({.url = silent.url("/")}, reply, stop.get_token());
    });
    // Stopping before the request has arrived could end the call before it waits for a reply,
    // which is the state under test.
    ASSERT_TRUE(silent.waitForRequests(1, 5s));
    stop.request_stop();
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready) << "the stop did not end the call";
    const Error error = call.get();
    EXPECT_EQ(error.code(), std::errc::operation_canceled) << error.message();

    // A call under a stop already requested sends nothing.
    HttpReply reply;
    EXPECT_EQ(client.send({.url = silent.url("/")}, reply, stop.get_token()).code(), std::errc::operation_canceled);
    EXPECT_EQ(silent.requestCount(), 1u);
}

TEST(BlockingClient, ServesCallsFromManyThreadsAtOnce) {
    MockUpstream upstream;
    // The body echoes the target, so a reply handed to the wrong call shows as a mismatch.
    upstream.setHandler([](const test::ReceivedRequest& request) { return Reply::text(200, request.target); });
    BlockingClient client(within(10s));
    constexpr int kThreads = 8;
    constexpr int kCalls = 20;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the counts are read after the joins, so no lock
    // is needed.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                HttpReply reply;
                if (client.send({.url = upstream.url(target)}, reply) || reply.body != target) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // 8 threads times 20 calls make 160 requests; a repeated request would show here even if each
    // reply were right.
    EXPECT_EQ(upstream.requestCount(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace zemtra
