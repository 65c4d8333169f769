// Two copies of the proxy's conversations, each with a store of its own, sharing one Redis.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/redis_server.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/sharing/redis_sessions.hpp"

namespace zemtra {
namespace {

using namespace std::chrono_literals;

// Counts what a copy fetched whole, to tell a copy that holds the latest from one that lacks it.
class CountingStore final : public SharedSessions {
public:
    explicit CountingStore(const std::string& setting) {
        SessionStoreAddress address;
        EXPECT_FALSE(parseSessionStoreAddress(setting, address));
        inner_ = std::make_unique<RedisSessions>(address, displayUrl(setting),
                                                 RedisSessions::Timing{250ms, 250ms, 100ms});
    }
    Fetched fetch(std::string_view key, std::uint64_t held, SharedRecord& record) override {
        const Fetched fetched = inner_->fetch(key, held, record);
        if (fetched == Fetched::Newer) ++wholeFetches;
        return fetched;
    }
    Saved save(std::string_view key, std::uint64_t base, std::string_view bytes, std::uint64_t& version) override {
        return inner_->save(key, base, bytes, version);
    }
    Leased takeLease(std::string_view key, std::string& token) override { return inner_->takeLease(key, token); }
    void endLease(std::string_view key, std::string_view token) override { inner_->endLease(key, token); }
    void probe() override { inner_->probe(); }
    std::string problem() const override { return inner_->problem(); }

    int wholeFetches = 0;

private:
    std::unique_ptr<RedisSessions> inner_;
};

// One copy: its conversations and its link to the store.
struct Copy {
    explicit Copy(const std::string& setting) : store(std::make_shared<CountingStore>(setting)) {}

    // Runs `work` in the conversation's turn; the turn is free, so it runs here.
    void turn(const std::string& key, const std::function<void(SessionState&, SummaryClaim&)>& work) {
        bool ran = false;
        sessions.withTurn(key, [](std::function<void()> queued) { queued(); },
                          [&](SessionState& state, SummaryClaim& claim) {
                              work(state, claim);
                              ran = true;
                          },
                          store);
        EXPECT_TRUE(ran);
    }
    std::string summary(const std::string& key) {
        std::string seen;
        turn(key, [&](SessionState& state, SummaryClaim&) { seen = state.sumText; });
        return seen;
    }
    void summarise(const std::string& key, const std::string& text) {
        turn(key, [&](SessionState& state, SummaryClaim&) {
            state.sumText = text;
            state.sumLen = 4;
        });
    }

    Sessions sessions;
    std::shared_ptr<CountingStore> store;
};

class SharedTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::redisServerFound()) GTEST_SKIP() << "no redis-server (scripts/install-deps.sh)";
        ASSERT_TRUE(server.start());
    }
    test::RedisServer server;
};

TEST_F(SharedTurnTest, EachCopyTakesWhatTheOtherLeftAndFetchesOnlyWhatItLacks) {
    Copy a(server.address());
    Copy b(server.address());
    a.summarise("k", "first");
    EXPECT_EQ(b.summary("k"), "first");
    b.summarise("k", "second");
    EXPECT_EQ(a.summary("k"), "second");
    EXPECT_EQ(a.store->wholeFetches, 1);
    EXPECT_EQ(a.summary("k"), "second");
    EXPECT_EQ(a.summary("k"), "second");
    EXPECT_EQ(a.store->wholeFetches, 1) << "a copy that holds the latest fetches nothing more";
    EXPECT_EQ(b.summary("other"), "") << "conversations do not mix";
}

TEST_F(SharedTurnTest, OneCopySummarisesAtATime) {
    Copy a(server.address());
    Copy b(server.address());
    a.summarise("k", "first");
    a.turn("k", [&](SessionState&, SummaryClaim& claim) {
        ASSERT_TRUE(claim.take());
        EXPECT_TRUE(claim.take()) << "a claim held stays held for the turn";
        b.turn("k", [](SessionState&, SummaryClaim& other) { EXPECT_FALSE(other.take()); });
        b.turn("unrelated", [](SessionState&, SummaryClaim& other) { EXPECT_TRUE(other.take()); });
    });
    b.turn("k", [](SessionState&, SummaryClaim& claim) { EXPECT_TRUE(claim.take()) << "ended with the turn"; });

    // b loads, then a summarises and lets go before b claims: b's summary is made already.
    b.turn("k", [&](SessionState& state, SummaryClaim& claim) {
        a.turn("k", [](SessionState& other, SummaryClaim& mine) {
            ASSERT_TRUE(mine.take());
            other.sumText = "made by a";
        });
        EXPECT_FALSE(claim.take());
        state.sumText = "stale";  // its save loses to a's
    });
    EXPECT_EQ(b.summary("k"), "made by a");
}

// The store gone: turns go on with each copy's memory, and sharing comes back with it.
TEST_F(SharedTurnTest, AStoreThatDoesNotAnswerLeavesTheTurnToMemory) {
    Copy a(server.address());
    Copy b(server.address());
    a.summarise("k", "before");
    EXPECT_EQ(b.summary("k"), "before");

    server.stop();
    const auto started = std::chrono::steady_clock::now();
    a.summarise("k", "during");
    EXPECT_EQ(a.summary("k"), "during");
    EXPECT_EQ(b.summary("k"), "before") << "b serves from what it held";
    a.turn("k", [](SessionState&, SummaryClaim& claim) { EXPECT_TRUE(claim.take()) << "each copy decides alone"; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_NE(a.store->problem(), "");

    ASSERT_TRUE(server.start());  // empty: nothing kept on disk
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!a.store->problem().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(150ms);
        a.summary("k");  // seeds the store again from a's memory once it answers
    }
    ASSERT_EQ(a.store->problem(), "");
    while (!b.store->problem().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(150ms);
        b.store->probe();
    }
    EXPECT_EQ(b.summary("k"), "during");
}

}  // namespace
}  // namespace zemtra
