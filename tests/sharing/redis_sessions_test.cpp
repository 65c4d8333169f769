/*
 * Runs RedisSessions against real redis-server processes and against a socket that never answers.
 * Two stores on one server stand for two proxy copies that share conversations through versioned
 * records and leases. A save names the version it replaces, so a copy must fetch the latest before
 * it can write again. Other tests stop and restart the server, or give wrong credentials, and
 * check that calls report Unavailable while problem() and the log explain why. The fixture's tests
 * are skipped where redis-server is not found.
 */
#include "zemtraproxy/sharing/redis_sessions.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../settings/settings_files.hpp"
#include "support/http_client.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "support/redis_server.hpp"

namespace zemtra {
namespace {

using namespace std::chrono_literals;

// Well under a second each, so that tests that meet a dead or silent server stay inside their
// limits of 2 s and 5 s.
constexpr RedisSessions::Timing kQuick{250ms, 250ms, 200ms};

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
// bad setting the test is marked failed but goes on. The display form of the setting is what later
// shows up in problem() and the log.
RedisSessions storeAt(const std::string& setting, RedisSessions::Timing timing = kQuick) {
    SessionStoreAddress address;
    EXPECT_FALSE(parseSessionStoreAddress(setting, address)) << setting;
    return RedisSessions(address, displayUrl(setting), timing);
}

// What the server holds, read with a client of the test's own.
std::vector<std::string> keysOf(std::uint16_t port, const std::string& password = {}) {
    redisContext* c = redisConnect("127.0.0.1", port);
    std::vector<std::string> keys;
    if (c == nullptr || c->err) return keys;
    // The reply to AUTH is not looked at: if the password is refused, KEYS gets an error instead
    // of an array and the list comes back empty.
    if (!password.empty()) freeReplyObject(redisCommand(c, "AUTH %s", password.c_str()));
    auto* reply = static_cast<redisReply*>(redisCommand(c, "KEYS *"));
    for (std::size_t i = 0; reply && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i) {
        // Taken with its length, since a Redis key may hold zero bytes.
        keys.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return keys;
}

// Gives the remaining life in milliseconds. Redis itself answers -1 for a key without expiry and
// -2 for a missing key, so -3 marks a reply that was no integer.
long long ttlOf(std::uint16_t port, const std::string& key) {
    redisContext* c = redisConnect("127.0.0.1", port);
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PTTL %b", key.data(), key.size()));
    const long long ttl = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -3;
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return ttl;
}

// GoogleTest builds a new fixture for each test, so no test sees keys left by another. A skip or a
// failed ASSERT in SetUp keeps the test body from running.
class RedisSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::redisServerFound()) GTEST_SKIP() << "no redis-server (scripts/install-deps.sh)";
        ASSERT_TRUE(server.start());
    }
    test::RedisServer server;
};

// Two copies: what one saves the other reads once, then knows it holds the latest; a save
// over a version another copy already replaced is refused.
TEST_F(RedisSessionsTest, VersionsTellCopiesWhatTheyLackAndRefuseStaleSaves) {
    RedisSessions a = storeAt(server.address());
    RedisSessions b = storeAt(server.address());
    const std::string key = "conversation-1";
    // The length is given because the text holds a zero byte: 7 bytes, the zero, then 16 more make
    // 24. Without it the string would end after "summary".
    const std::string bytes("summary\0with a zero byte", 24);

    SharedRecord record;
    // Version 0 says that the caller holds nothing yet, which is why a stored record must never
    // get version 0.
    EXPECT_EQ(b.fetch(key, 0, record), Fetched::Missing);
    std::uint64_t version = 0;
    ASSERT_EQ(a.save(key, 0, bytes, version), Saved::Stored);
    EXPECT_NE(version, 0u);

    ASSERT_EQ(b.fetch(key, 0, record), Fetched::Newer);
    EXPECT_EQ(record.version, version);
    EXPECT_EQ(record.bytes, bytes);
    // Filled beforehand, so that a fetch answering Same can be seen to leave the record alone.
    SharedRecord untouched{7, "kept"};
    EXPECT_EQ(b.fetch(key, version, untouched), Fetched::Same);
    EXPECT_EQ(untouched.bytes, "kept") << "a copy holding the latest is sent nothing";

    std::uint64_t later = 0;
    ASSERT_EQ(b.save(key, version, "second", later), Saved::Stored);
    EXPECT_NE(later, version);
    EXPECT_NE(later, 0u);
    // A refused save must leave the caller's version as it was; 99 would show any write to it.
    std::uint64_t stale = 99;
    EXPECT_EQ(a.save(key, version, "stale", stale), Saved::Conflict);
    EXPECT_EQ(stale, 99u);
    // Version 0 claims that no record exists, so it conflicts as soon as one does. The way out for
    // the losing copy is the fetch that follows.
    EXPECT_EQ(a.save(key, 0, "as new", stale), Saved::Conflict);
    ASSERT_EQ(a.fetch(key, version, record), Fetched::Newer);
    EXPECT_EQ(record.bytes, "second");
    EXPECT_EQ(a.fetch("conversation-2", 0, record), Fetched::Missing) << "keys do not mix";
    EXPECT_EQ(a.problem(), "");
}

// The key may hold what identifies a caller: the server sees only its digest, and each
// record leaves after a week without use.
TEST_F(RedisSessionsTest, StoresOnlyTheKeysDigestWithAWeeksIdleExpiry) {
    RedisSessions store = storeAt(server.address());
    const std::string key = "http://gpu:8000|model-a|Bearer sk-very-secret";
    std::uint64_t version = 0;
    ASSERT_EQ(store.save(key, 0, "state", version), Saved::Stored);
    std::string token;
    ASSERT_EQ(store.takeLease(key, token), Leased::Taken);

    const std::vector<std::string> keys = keysOf(server.port());
    // One key is the record and the other the lease, both made from the same conversation key.
    ASSERT_EQ(keys.size(), 2u);
    for (const std::string& name : keys) {
        EXPECT_EQ(name.find("secret"), std::string::npos) << name;
        EXPECT_EQ(name.find("gpu"), std::string::npos) << name;
        // The digest takes 64 characters after a 9-character prefix, 73 in all. The lease's prefix
        // must have the same length for this check to hold for both.
        EXPECT_EQ(name.size(), std::string("zemtra:s:").size() + 64) << name;
        const long long ttl = ttlOf(server.port(), name);
        if (name.starts_with("zemtra:s:")) {
            // The lower bound leaves a minute for the time between the save and this read: a week
            // is 604800000 ms, so anything above 604740000 passes. The upper bound compares
            // count() with PTTL directly, which needs the constant to be in milliseconds.
            EXPECT_GT(ttl, std::chrono::milliseconds(kSharedIdleExpiry - 1min).count());
            EXPECT_LE(ttl, kSharedIdleExpiry.count());
        } else {
            EXPECT_GT(ttl, std::chrono::milliseconds(kSummaryLease - 1min).count());
            EXPECT_LE(ttl, kSummaryLease.count());
        }
    }
}

// The token handed out by takeLease is what proves the holder. Ending a lease with another token
// must leave it in place, which the Busy answer right after it shows.
TEST_F(RedisSessionsTest, OneLeaseAtATimeEndedOnlyByItsHolder) {
    RedisSessions a = storeAt(server.address());
    RedisSessions b = storeAt(server.address());
    std::string first;
    std::string second;
    ASSERT_EQ(a.takeLease("k", first), Leased::Taken);
    EXPECT_EQ(b.takeLease("k", second), Leased::Busy);
    EXPECT_EQ(a.takeLease("k", second), Leased::Busy) << "the same copy too: a lease is per summary";
    EXPECT_EQ(b.takeLease("other", second), Leased::Taken) << "leases are per conversation";
    b.endLease("k", "not-the-holder");
    EXPECT_EQ(b.takeLease("k", second), Leased::Busy);
    a.endLease("k", first);
    EXPECT_EQ(b.takeLease("k", second), Leased::Taken);
}

// Redis gone: answers at once after the first failure, one log line for the outage, and
// sharing again once a server answers.
TEST_F(RedisSessionsTest, AnOutageIsLoggedOnceAndEndsWhenTheServerAnswers) {
    test::TempDir dir;
    // Declared after the folder, so it is destroyed first and the process log lets go of the file
    // before the folder is removed.
    test::LogCapture log(dir.file("log.txt"));
    RedisSessions store = storeAt(server.address());
    std::uint64_t version = 0;
    ASSERT_EQ(store.save("k", 0, "before", version), Saved::Stored);

    server.stop();
    SharedRecord record;
    // This first failure opens the outage and is kept out of the timing below.
    EXPECT_EQ(store.fetch("k", 0, record), Fetched::Unavailable);
    const auto started = std::chrono::steady_clock::now();
    // Makes 150 calls. If each waited 250 ms they would take 37.5 s, far over the 2 s allowed.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(store.fetch("k", 0, record), Fetched::Unavailable);
        EXPECT_EQ(store.save("k", 1, "during", version), Saved::Unavailable);
        std::string token;
        EXPECT_EQ(store.takeLease("k", token), Leased::Unavailable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "calls in an outage do not each wait";
    const std::string shown = "session store redis://127.0.0.1:" + std::to_string(server.port());
    EXPECT_TRUE(store.problem().starts_with(shown)) << store.problem();

    ASSERT_TRUE(server.start());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Fetched fetched = Fetched::Unavailable;
    // The store need not try the server again on the very next call, so the test asks every 50 ms
    // until it gets any answer but Unavailable, for at most 5 s.
    while (fetched == Fetched::Unavailable && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        fetched = store.fetch("k", 0, record);
    }
    EXPECT_EQ(fetched, Fetched::Missing) << "a restarted server without persistence holds nothing";
    EXPECT_EQ(store.problem(), "");
    ASSERT_EQ(store.save("k", 0, "after", version), Saved::Stored);

    const std::string text = log.text();
    std::size_t downs = 0;
    const std::string down = "serving conversations from this proxy's memory";
    // Counts the outage lines; starting one past each match keeps the search moving forward.
    for (std::size_t at = text.find(down); at != std::string::npos; at = text.find(down, at + 1)) ++downs;
    EXPECT_NE(text.find(shown + ": "), std::string::npos) << text;
    EXPECT_EQ(downs, 1u) << text;
    EXPECT_NE(text.find("answers again"), std::string::npos) << text;
}

TEST_F(RedisSessionsTest, WrongPasswordOrAddressIsNamedWithoutThePassword) {
    test::RedisServer guarded("right-pass");
    ASSERT_TRUE(guarded.start());
    struct Case {
        std::string setting;
        std::string shown;
        std::string says;
    };
    // No server is started on this port, so the connection is refused.
    const std::uint16_t closed = test::freePort();
    const Case cases[] = {
        {guarded.address("wrong-pass"), "redis://:***@127.0.0.1:" + std::to_string(guarded.port()), "WRONGPASS"},
        {guarded.address(""), "redis://127.0.0.1:" + std::to_string(guarded.port()), "NOAUTH"},
        {"redis://127.0.0.1:" + std::to_string(closed), "redis://127.0.0.1:" + std::to_string(closed), "refused"},
    };
    for (const Case& c : cases) {
        RedisSessions store = storeAt(c.setting);
        SharedRecord record;
        EXPECT_EQ(store.fetch("k", 0, record), Fetched::Unavailable) << c.setting;
        const std::string problem = store.problem();
        EXPECT_TRUE(problem.starts_with("session store " + c.shown + ": ")) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        EXPECT_EQ(problem.find("wrong-pass"), std::string::npos) << problem;
    }
    // The same server accepts the right password, which shows that the refusals above came from
    // the credentials. The single key is the one saved here, as the earlier stores only fetched.
    RedisSessions right = storeAt(guarded.address());
    std::uint64_t version = 0;
    EXPECT_EQ(right.save("k", 0, "x", version), Saved::Stored);
    EXPECT_EQ(keysOf(guarded.port(), "right-pass").size(), 1u);
}

// A server that takes the connection and never answers costs a call its timeout, no more.
TEST_F(RedisSessionsTest, ASilentServerCostsOneShortTimeout) {
    // The socket listens but never accepts: the kernel completes the connection from the backlog,
    // so the client connects and then waits for a reply that does not come.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // The port was left at 0 for the system to choose, so it has to be read back before the
    // store's address can be built.
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    RedisSessions store = storeAt("redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const auto started = std::chrono::steady_clock::now();
    SharedRecord record;
    EXPECT_EQ(store.fetch("k", 0, record), Fetched::Unavailable);
    EXPECT_EQ(store.fetch("k", 0, record), Fetched::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_NE(store.problem().find("timed out"), std::string::npos) << store.problem();
    ::close(listener);
}

// A setting without a port is refused by the parser and gives null, just as an empty one does. The
// last case gets a store although the test starts no server, so creating one does not depend on an
// answer.
TEST(SharedSessionsFor, EmptyOrUnreadableSettingsKeepMemory) {
    EXPECT_EQ(sharedSessionsFor(""), nullptr);
    EXPECT_EQ(sharedSessionsFor("redis://h"), nullptr);
    EXPECT_NE(sharedSessionsFor("redis://127.0.0.1:1"), nullptr);
}

}  // namespace
}  // namespace zemtra
