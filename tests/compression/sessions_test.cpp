#include "zemtraproxy/compression/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/active_settings.hpp"
#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/compression/pruning.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/base/sha256.hpp"

namespace zemtra {
namespace json {
// Failure messages show values as their canonical text.
[[maybe_unused]] static void PrintTo(const Value& value, std::ostream* os) { *os << toCanonical(value); }
}  // namespace json

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The system's SHA-256, itself checked against the published vectors (sha256_test).
std::string sha256Hex(std::string_view bytes) { return hexOf(Sha256::of(bytes)); }

json::Array parseList(std::string_view text) {
    json::Value value;
    const Error error = json::parse(text, value);
    EXPECT_FALSE(error) << error.message() << " in " << text;
    return value.isArray() ? value.asArray() : json::Array{};
}

std::string uniqueTag() {
    static std::atomic<int> next{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + "-" + std::to_string(next.fetch_add(1)) + "-" + std::to_string(::getpid());
}

json::Value message(std::string role, std::string content) {
    json::Object object;
    object.set("content", std::move(content));
    object.set("role", std::move(role));
    return object;
}

// A system prompt, then user and assistant turns in alternation; every turn names the tag
// and its index as "#i#".
json::Array conversation(const std::string& tag, std::size_t length) {
    json::Array list;
    list.push_back(message("system", "You are a careful coding agent."));
    for (std::size_t i = 1; i < length; ++i) {
        list.push_back(message(i % 2 == 1 ? "user" : "assistant",
                               tag + " turn #" + std::to_string(i) + "# " + std::string(300, 'x')));
    }
    return list;
}

json::Array slice(const json::Array& list, std::size_t from, std::size_t to) {
    const auto at = [&](std::size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
    return json::Array(at(from), at(to));
}

// Estimated tokens of messages [from, to), computed from the canonical text.
std::int64_t tokensOf(const json::Array& list, std::size_t from, std::size_t to) {
    return static_cast<std::int64_t>(json::toCanonical(json::Value(slice(list, from, to))).size() / 4);
}

json::Value summaryMessage(std::int64_t count, const std::string& text, const std::string& role) {
    return message(role, "[Zemtra-proxy: earlier conversation (" + std::to_string(count) +
                             " messages) compressed to summary]\n\n" + text);
}

TEST(Fingerprint, HashesTheCanonicalBytes) {
    // Written out of canonical order, with white space and a raw '<'.
    const json::Array two =
        parseList(R"([ {"role": "user", "content": "a<b"}, {"role":"assistant","content":"ok"} ])");
    const std::string pair = R"([{"content":"a\u003cb","role":"user"},{"content":"ok","role":"assistant"}])";

    EXPECT_EQ(hashPrefix(two, 0), sha256Hex("[]"));
    EXPECT_EQ(hashPrefix(two, 1), sha256Hex(R"([{"content":"a\u003cb","role":"user"}])"));
    EXPECT_EQ(hashPrefix(two, 2), sha256Hex(pair));
    EXPECT_EQ(fingerprint(two), sha256Hex(pair).substr(0, 12));
    EXPECT_EQ(fingerprint({}), sha256Hex("[]").substr(0, 12));
}

TEST(Fingerprint, HashPrefixOfALongList) {
    // Long enough that the encoding is fed to the hash in several pieces.
    json::Array list = conversation(uniqueTag(), 800);
    list.push_back(parseList(R"([{"content":[{"type":"text","text":"&"}],"role":"user","n":1.50}])")[0]);
    EXPECT_EQ(hashPrefix(list, list.size()), sha256Hex(json::toCanonical(json::Value(list))));
    EXPECT_EQ(hashPrefix(list, 500), sha256Hex(json::toCanonical(json::Value(slice(list, 0, 500)))));
}

TEST(Fingerprint, KeysOnTheFirstTwoMessagesAfterTheSystemPrompt) {
    const std::string u = R"({"content":"hi","role":"user"})";
    const std::string a = R"({"content":"ok","role":"assistant"})";
    const std::string s = R"({"content":"rules","role":"system"})";
    struct Case {
        const char* name;
        std::string list;
        std::string keyed;  // canonical bytes the key is made from
    };
    const Case cases[] = {
        {"plain pair", "[" + u + "," + a + "]", "[" + u + "," + a + "]"},
        {"leading system messages ignored", "[" + s + "," + s + "," + u + "," + a + "]", "[" + u + "," + a + "]"},
        {"later messages ignored", "[" + s + "," + u + "," + a + "," + u + "," + a + "]", "[" + u + "," + a + "]"},
        {"one message after the system prompt", "[" + s + "," + u + "]", "[" + u + "]"},
        {"only system messages", "[" + s + "," + s + "]", "[]"},
        {"non-object ends the head", "[" + s + ",7," + u + "," + a + "]", "[7," + u + "]"},
        {"role that is not a string ends the head", R"([{"content":"x","role":1},)" + u + "]",
         R"([{"content":"x","role":1},)" + u + "]"},
        {"role is case-sensitive", R"([{"content":"x","role":"System"},)" + u + "," + a + "]",
         R"([{"content":"x","role":"System"},)" + u + "]"},
        {"system message after the head counts", "[" + u + "," + s + "," + a + "]", "[" + u + "," + s + "]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprint(parseList(c.list)), sha256Hex(c.keyed).substr(0, 12)) << c.name;
    }
}

TEST(Sessions, OneStatePerKeyAlsoForConcurrentFirstCallers) {
    Sessions sessions;
    const std::string key = uniqueTag();
    EXPECT_EQ(sessions.loadOrStore(key), sessions.loadOrStore(key));
    EXPECT_NE(sessions.loadOrStore(key), sessions.loadOrStore(key + "-other"));

    const std::string fresh = uniqueTag();
    std::vector<std::shared_ptr<Conversation>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) threads.emplace_back([&slot, &fresh, &sessions] { slot = sessions.loadOrStore(fresh); });
    for (auto& t : threads) t.join();
    for (const auto& state : got) EXPECT_EQ(state, got.front());
}

// A store at a small bound: each state is given a summary of `size` bytes in its turn.
struct BoundedStore {
    explicit BoundedStore(std::size_t bound) : store(bound) {}

    void fill(const std::string& key, std::size_t size) {
        CallerQueue here;
        store.withTurn(key, here.executor(), [&](SessionState& state, SummaryClaim&) {
            state.sumText.assign(size, 's');
            state.sumLen = 1;
            here.finish();
        });
        here.runUntilFinished();
    }
    // The key's state still holds its summary: it was not dropped.
    bool kept(const std::string& key) { return !store.loadOrStore(key)->state.sumText.empty(); }

    Sessions store;
};

TEST(Sessions, BoundedStoreDropsTheLeastRecentlyUsed) {
    BoundedStore bounded(100'000);
    for (int i = 0; i < 100; ++i) bounded.fill("k" + std::to_string(i), 10'000);
    EXPECT_LE(bounded.store.bytes(), 100'000u);
    EXPECT_GE(bounded.store.count(), 5u);
    EXPECT_LE(bounded.store.count(), 10u);
    EXPECT_TRUE(bounded.kept("k99"));
    EXPECT_TRUE(bounded.kept("k95"));

    // A look-up counts as use: k95 outlives k96 when new conversations come.
    bounded.store.loadOrStore("k95");
    bounded.fill("n0", 10'000);
    bounded.fill("n1", 10'000);
    bounded.fill("n2", 10'000);
    bounded.fill("n3", 10'000);
    EXPECT_TRUE(bounded.kept("k95"));
    EXPECT_FALSE(bounded.kept("k0"));  // comes back empty, as after a restart
}

TEST(Sessions, BoundedStoreNeverDropsAConversationWhoseTurnIsHeld) {
    BoundedStore bounded(50'000);
    bounded.fill("held", 10'000);
    // Its turn is taken and not passed back, as by a request waiting on its summary.
    std::shared_ptr<Conversation> held = bounded.store.loadOrStore("held");
    held->takeTurn([](std::function<void()>) {}, [] {});
    ASSERT_TRUE(held->turnHeld());
    for (int i = 0; i < 50; ++i) bounded.fill("k" + std::to_string(i), 10'000);
    EXPECT_EQ(bounded.store.loadOrStore("held"), held);
    EXPECT_FALSE(bounded.kept("k0"));
    held->passTurn();
}

struct Call {
    std::string scheme, host, path, model, text, authorization;
};

// The stage with a recording fake summarizer, its own conversations and counters, tuning values
// of its own, and the process log sent to a file (put back afterwards).
class SummaryStage : public ::testing::Test {
protected:
    void SetUp() override {
        summarizer_.text = [this](const UpstreamUrl& upstream, std::string_view path, std::string_view model,
                           std::string_view text, std::string_view authorization, std::stop_token) {
            return fake({upstream.scheme, upstream.host, std::string(path), std::string(model), std::string(text),
                         std::string(authorization)});
        };
        const fs::path dir = fs::temp_directory_path() / ("zemtra-sessions-" + std::to_string(std::random_device{}()) +
                                                          std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directory(dir)) << dir;  // a folder of its own: tests run in parallel
        dir_ = dir.string();
        logPath_ = (dir / "process.log").string();
        const int fd = platform::openAppend(logPath_);
        ASSERT_GE(fd, 0);
        processLog().setOutput(fd);
    }

    void TearDown() override {
        processLog().setOutput(-1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void tune(std::int64_t keepLast, std::int64_t threshold, std::int64_t every) {
        tuning_.keepLast = keepLast;
        tuning_.compressThreshold = threshold;
        tuning_.compressEvery = every;
    }

    CompressionContext context() { return {tuning_, sessions_, summarizer_, counters_}; }

    SummaryResult fake(Call call) {
        SummaryResult result;
        std::function<void(const Call&)> hook;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            if (script_.empty()) {
                result.summary = "summary " + std::to_string(calls_.size());
            } else {
                result = script_.front();
                script_.pop_front();
            }
            hook = hook_;
        }
        if (hook) hook(call);
        return result;
    }

    void reply(SummaryResult result) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(result));
    }

    // Drops replies no call took.
    void clearReplies() {
        std::lock_guard lock(mu_);
        script_.clear();
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // The key compress() logs the list under.
    std::string keyOf(std::span<const json::Value> list) const {
        Headers headers;
        headers.add("Authorization", "Bearer k1");
        return conversationKey(list, conversationOwner(upstream_, "m1", credentialOf(headers)));
    }

    CompressResult compress(json::Array& list, std::string_view model = "m1") {
        return maybeCompress(list, context(), &upstream_, model, "/base/v1/chat/completions", "Bearer k1");
    }

    // Log lines written since the last call, without their time stamps.
    std::vector<std::string> newLog() {
        std::ifstream in(logPath_, std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        std::size_t index = 0;
        while (std::getline(in, line)) {
            if (index++ < consumed_) continue;
            lines.push_back(line.size() >= 20 ? line.substr(20) : line);
        }
        consumed_ = index;
        return lines;
    }

    const UpstreamUrl upstream_{"http", "127.0.0.1:9"};

    TuningValues tuning_ = settingsFor(Config{})->tuning;
    TrafficCounters counters_;

private:
    Sessions sessions_;
    CallbackSummarizer summarizer_;
    std::string dir_, logPath_;
    std::size_t consumed_ = 0;

    std::mutex mu_;
    std::vector<Call> calls_;
    std::deque<SummaryResult> script_;

protected:
    std::function<void(const Call&)> hook_;  // set before any concurrent use
};

TEST_F(SummaryStage, Outcomes) {
    enum class Threshold { SpanPlusOne, Span, Zero, Max };
    enum class Reply { Ok, Fails, Throws };
    struct Case {
        const char* name;
        std::int64_t primeAt;  // n of a summary made first, 0 for none
        std::int64_t n;
        Threshold threshold;
        Reply reply;
        bool calls;
        std::int64_t count;
        bool fresh;
        const char* used;        // summary in the returned list; null when the input comes back
        std::int64_t stateAfter;  // sumLen kept for the next request
    };
    const Case cases[] = {
        {"no summary, span below threshold", 0, 6, Threshold::SpanPlusOne, Reply::Ok, false, 0, false, nullptr, 0},
        {"no summary, span at threshold", 0, 6, Threshold::Span, Reply::Ok, true, 6, true, "fresh text", 6},
        {"no summary, summarizer fails", 0, 6, Threshold::Span, Reply::Fails, true, 0, false, nullptr, 0},
        {"no summary, summarizer throws", 0, 6, Threshold::Span, Reply::Throws, true, 0, false, nullptr, 0},
        {"summary, fewer new messages than compressEvery", 6, 8, Threshold::Zero, Reply::Ok, false, 6, false,
         "cached text", 6},
        {"summary, compressEvery new messages", 6, 9, Threshold::Max, Reply::Ok, true, 9, true, "fresh text", 9},
        {"summary, refresh fails", 6, 9, Threshold::Max, Reply::Fails, true, 6, false, "cached text", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::int64_t keep = 2;
        const json::Array conv = conversation(uniqueTag(), 12);
        if (c.primeAt > 0) {
            tune(keep, 0, 3);
            reply({"cached text", {}});
            json::Array first = slice(conv, 0, c.primeAt + keep + 1);
            ASSERT_EQ(compress(first).count, c.primeAt);
        }
        newLog();
        const std::size_t callsBefore = calls().size();
        const std::int64_t compressionsBefore = counters_.Compressions.load();

        const std::int64_t span = tokensOf(conv, 1, c.n);
        const std::int64_t threshold = c.threshold == Threshold::SpanPlusOne ? span + 1
                                       : c.threshold == Threshold::Span     ? span
                                       : c.threshold == Threshold::Zero     ? 0
                                                                            : kMax;
        tune(keep, threshold, 3);
        switch (c.reply) {
            case Reply::Ok: reply({"fresh text", {}}); break;
            case Reply::Fails: reply({"", Error("upstream 503 Service Unavailable: busy")}); break;
            case Reply::Throws: hook_ = [](const Call&) { throw std::runtime_error("boom"); }; break;
        }
        // The summary ends before the last keep + 1 messages, the tail pruning protects.
        const json::Array input = slice(conv, 0, c.n + keep + 1);
        json::Array list = input;
        const CompressResult got = compress(list);
        hook_ = nullptr;
        clearReplies();

        EXPECT_EQ(got.count, c.count);
        EXPECT_EQ(got.fresh, c.fresh);
        EXPECT_EQ(calls().size() - callsBefore, c.calls ? 1u : 0u);
        EXPECT_EQ(counters_.Compressions.load() - compressionsBefore, c.fresh ? 1 : 0);
        if (c.used == nullptr) {
            EXPECT_EQ(list, input);
        } else {
            json::Array expected{input[0], summaryMessage(c.count, c.used, "system")};
            for (std::size_t i = static_cast<std::size_t>(c.count); i < input.size(); ++i) expected.push_back(input[i]);
            EXPECT_EQ(list, expected);
        }

        const std::string key = keyOf(input);
        std::vector<std::string> log;
        if (c.calls) {
            log.push_back("[compress] session " + key + ": summarizing " + std::to_string(c.n - c.primeAt) +
                          " messages (~" + std::to_string(span) + " est tokens) with model m1 ...");
            log.push_back("[compress] session " + key +
                          (c.reply == Reply::Ok ? ": " + std::to_string(c.n) + " messages -> 10-char summary"
                           : c.reply == Reply::Fails
                               ? std::string(": FAILED, forwarding this request uncompressed: upstream 503 "
                                             "Service Unavailable: busy")
                               : std::string(": FAILED, forwarding this request uncompressed: boom")));
        }
        EXPECT_EQ(newLog(), log);

        // What the state kept: the same request again, now with no trigger, uses it as it is.
        tune(keep, kMax, kMax);
        json::Array again = input;
        EXPECT_EQ(compress(again).count, c.stateAfter);
    }
}

TEST_F(SummaryStage, PassesTheRequestThroughToTheSummarizer) {
    tune(2, 0, 3);
    json::Array list = conversation(uniqueTag(), 9);
    const json::Array input = list;
    ASSERT_TRUE(maybeCompress(list, context(), &upstream_, "qwen-coder", "/base/v1/chat/completions", "Bearer k1").fresh);
    ASSERT_EQ(calls().size(), 1u);
    const Call call = calls().front();
    EXPECT_EQ(call.scheme, "http");
    EXPECT_EQ(call.host, "127.0.0.1:9");
    EXPECT_EQ(call.path, "/base/v1/chat/completions");
    EXPECT_EQ(call.model, "qwen-coder");
    EXPECT_EQ(call.authorization, "Bearer k1");
    EXPECT_EQ(call.text, renderForSummary(slice(input, 1, 6)));
    EXPECT_NE(call.text.find("turn #5#"), std::string::npos);
    EXPECT_EQ(call.text.find("turn #6#"), std::string::npos);
}

// The default tuning with a threshold the span first reaches at n = 40.
TEST_F(SummaryStage, SummaryIsReusedThenRefreshedEveryFiveMessages) {
    const std::string tag = uniqueTag();
    const json::Array conv = conversation(tag, 52);
    const std::int64_t threshold = tokensOf(conv, 1, 40);
    ASSERT_LT(tokensOf(conv, 1, 39), threshold);
    tune(6, threshold, 5);
    reply({"S40", {}});
    reply({"S45 longer", {}});
    const std::string key = keyOf(conv);
    const std::int64_t compressionsBefore = counters_.Compressions.load();

    struct Step {
        std::int64_t n;
        std::int64_t count;
        bool fresh;
        const char* summary;
    };
    const Step steps[] = {
        {38, 0, false, nullptr},  {39, 0, false, nullptr}, {40, 40, true, "S40"},  {41, 40, false, "S40"},
        {42, 40, false, "S40"},   {43, 40, false, "S40"},  {44, 40, false, "S40"}, {45, 45, true, "S45 longer"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("n = " + std::to_string(step.n));
        const json::Array input = slice(conv, 0, step.n + 7);
        json::Array list = input;
        const CompressResult got = compress(list);
        EXPECT_EQ(got.count, step.count);
        EXPECT_EQ(got.fresh, step.fresh);
        if (step.summary == nullptr) {
            EXPECT_EQ(list, input);
            continue;
        }
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[1], message("system", "[Zemtra-proxy: earlier conversation (" + std::to_string(step.count) +
                                                 " messages) compressed to summary]\n\n" + step.summary));
        json::Array expected{input[0], list[1]};
        for (std::size_t i = static_cast<std::size_t>(step.count); i < input.size(); ++i) expected.push_back(input[i]);
        EXPECT_EQ(list, expected);
    }

    const std::vector<Call> made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].text, renderForSummary(slice(conv, 1, 40)));
    EXPECT_EQ(made[1].text, "Existing summary of earlier messages:\nS40\n\nMessages since then, to fold into an "
                            "updated summary:\n" +
                                renderForSummary(slice(conv, 40, 45)));
    EXPECT_NE(made[1].text.find(tag + " turn #44#"), std::string::npos);
    EXPECT_EQ(made[1].text.find(tag + " turn #39#"), std::string::npos);
    EXPECT_EQ(counters_.Compressions.load() - compressionsBefore, 2);

    const std::string prefix = "[compress] session " + key + ": ";
    EXPECT_EQ(newLog(), (std::vector<std::string>{
                            prefix + "summarizing 40 messages (~" + std::to_string(threshold) +
                                " est tokens) with model m1 ...",
                            prefix + "40 messages -> 3-char summary",
                            prefix + "summarizing 5 messages (~" + std::to_string(tokensOf(conv, 1, 45)) +
                                " est tokens) with model m1 ...",
                            prefix + "45 messages -> 10-char summary",
                        }));
}

TEST_F(SummaryStage, ChangedHistoryResetsTheSummary) {
    constexpr std::int64_t keep = 2;
    struct Case {
        const char* name;
        std::function<void(json::Array&)> edit;
        std::int64_t keepLast;  // for the edited request
        bool resets;
    };
    const auto setContent = [](std::size_t index, std::string text) {
        return [index, text](json::Array& list) { list[index].asObject().set("content", text); };
    };
    const Case cases[] = {
        {"message before sumLen edited", setContent(3, "edited"), keep, true},
        {"last message before sumLen edited", setContent(5, "edited"), keep, true},
        {"system message changed", setContent(0, "You are someone else."), keep, true},
        {"message before sumLen removed", [](json::Array& list) { list.erase(list.begin() + 4); }, keep, true},
        {"keepLast grows past sumLen", [](json::Array&) {}, 5, true},
        {"keepLast grows to n = sumLen", [](json::Array&) {}, 4, false},
        {"message at sumLen edited", setContent(6, "edited"), keep, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::Array conv = conversation(uniqueTag(), 11);
        tune(keep, 0, kMax);
        json::Array first = slice(conv, 0, 9);
        ASSERT_EQ(compress(first).count, 6);
        newLog();

        json::Array input = slice(conv, 0, 11);
        c.edit(input);
        const std::string key = keyOf(input);
        ASSERT_EQ(key, keyOf(conv));
        const std::int64_t n = static_cast<std::int64_t>(input.size()) - c.keepLast - 1;
        const std::size_t callsBefore = calls().size();

        tune(c.keepLast, kMax, kMax);
        json::Array list = input;
        const CompressResult got = compress(list);
        if (!c.resets) {
            EXPECT_EQ(got.count, 6);
            EXPECT_TRUE(newLog().empty());
            continue;
        }
        EXPECT_EQ(got.count, 0);
        EXPECT_FALSE(got.fresh);
        EXPECT_EQ(list, input);
        EXPECT_EQ(newLog(), std::vector<std::string>{"[compress] session " + key +
                                                     ": history before summary changed, resetting"});

        // Over the threshold the same request is summarised from scratch.
        tune(c.keepLast, 0, kMax);
        list = input;
        const CompressResult again = compress(list);
        EXPECT_EQ(again.count, n);
        EXPECT_TRUE(again.fresh);
        ASSERT_EQ(calls().size(), callsBefore + 1);
        EXPECT_EQ(calls().back().text, renderForSummary(slice(input, 1, static_cast<std::size_t>(n))));
        const auto log = newLog();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "[compress] session " + key + ": summarizing " + std::to_string(n) + " messages (~" +
                              std::to_string(tokensOf(input, 1, static_cast<std::size_t>(n))) +
                              " est tokens) with model m1 ...");
    }
}

// A summarised tool output that the pruning pass blanks later, because the agent repeated
// the call, is the proxy's own doing and keeps the summary; the client's edits reset it.
TEST_F(SummaryStage, DuplicatePruningOfSummarisedOutputsKeepsTheSummary) {
    const auto call = [](const std::string& id, const std::string& command) {
        return parseList(R"([{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                         R"(","type":"function","function":{"name":"bash","arguments":"{\"cmd\":\")" + command +
                         R"(\"}"}}]}])")[0];
    };
    const auto result = [](const std::string& id, const std::string& output) {
        json::Value m = message("tool", output);
        m.asObject().set("tool_call_id", id);
        return m;
    };
    struct Case {
        const char* name;
        const char* laterCommand;   // the call of the second request
        const char* editedOutput;   // the client's new text for the summarised output, or null
        bool resets;
    };
    const Case cases[] = {
        {"the summarised call is repeated", "make test", nullptr, false},
        {"another call", "make lint", nullptr, false},
        {"the summarised output edited by the client", "make lint", "cleared", true},
        {"given the duplicate text by the client, which looks the same", "make lint",
         "[Zemtra: duplicate tool output pruned; identical later call kept]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = uniqueTag();
        tune(2, 0, kMax);
        json::Array first = {message("system", "agent"), message("user", tag + " run the tests"),
                             call(tag + "-1", "make test"), result(tag + "-1", "3 passed"),
                             message("assistant", "All pass."), message("user", "Again later."),
                             message("assistant", "Sure."), message("user", "Now.")};
        json::Array list = first;
        transformMessages(list, tuning_);
        ASSERT_EQ(compress(list).count, 5);  // holds the output at index 3
        newLog();

        json::Array second = first;
        if (c.editedOutput) second[3].asObject().set("content", c.editedOutput);
        second.push_back(call(tag + "-2", c.laterCommand));
        second.push_back(result(tag + "-2", "3 passed"));
        second.push_back(message("assistant", "Still pass."));
        second.push_back(message("user", "Thanks."));
        list = second;
        const PruneCounts pruned = transformMessages(list, tuning_);
        EXPECT_EQ(pruned.dedup, std::string(c.laterCommand) == "make test" ? 1 : 0);
        const CompressResult got = compress(list);
        EXPECT_EQ(got.count, c.resets ? 8 : 5);  // 8: the summary moves back to the call at 8
        const auto log = newLog();
        const bool reset = !log.empty() && log[0].find("resetting") != std::string::npos;
        EXPECT_EQ(reset, c.resets);

        // The summary kept stands for the blanked output from now on as well.
        tune(2, kMax, kMax);
        list = second;
        transformMessages(list, tuning_);
        EXPECT_EQ(compress(list).count, c.resets ? 8 : 5);
        EXPECT_TRUE(newLog().empty());
    }
}

TEST_F(SummaryStage, RebuildKeepsListContentAndNeedsAUserTurn) {
    constexpr int S = -1;  // where the summary message stands
    struct Case {
        const char* name;
        std::string list;  // "@" becomes a tag unique to the case
        std::vector<int> rebuilt;
        const char* summaryRole;
    };
    const std::string img = R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])";
    const std::string txt = R"([{"type":"text","text":"only text parts"}])";
    const Case cases[] = {
        {"list content kept after the summary in input order, a tool message with its caller",
         R"([{"role":"system","content":"rules"},{"role":"user","content":"@ q"},{"role":"user","content":)" + img +
             R"(},{"role":"assistant","content":"a1"},{"role":"tool","content":)" + txt +
             R"(,"tool_call_id":"c1"},{"role":"assistant","content":"a2"},{"role":"user","content":"next"},)"
             R"({"role":"assistant","content":"a3"}])",
         {0, S, 2, 3, 4, 6, 7},
         "system"},
        {"no user turn left makes the summary a user turn",
         R"([{"role":"system","content":"rules"},{"role":"user","content":"@ q"},{"role":"assistant","content":"a1"},)"
         R"({"role":"tool","content":"t1"},{"role":"assistant","content":"a2"},{"role":"tool","content":"t2"},)"
         R"({"role":"assistant","content":"a3"},{"role":"tool","content":"t3"}])",
         {0, S, 6, 7},
         "user"},
        {"a preserved user turn counts",
         R"([{"role":"system","content":"rules"},{"role":"user","content":"@ q"},{"role":"user","content":)" + img +
             R"(},{"role":"assistant","content":"a1"},{"role":"tool","content":"t1"},)"
             R"({"role":"assistant","content":"a2"},{"role":"assistant","content":"a3"},{"role":"tool","content":"t3"}])",
         {0, S, 2, 6, 7},
         "system"},
        {"list content at sumLen stays once in the rest",
         R"([{"role":"system","content":"rules"},{"role":"user","content":"@ q"},{"role":"assistant","content":"a1"},)"
         R"({"role":"tool","content":"t1"},{"role":"assistant","content":"a2"},{"role":"tool","content":"t2"},)"
         R"({"role":"user","content":)" + img + R"(},{"role":"assistant","content":"a3"}])",
         {0, S, 6, 7},
         "system"},
        {"a span all of list content stays whole",
         R"([{"role":"system","content":"rules"},{"role":"user","content":)" + img +
             R"(,"name":"@"},{"role":"assistant","content":)" + txt + R"(},{"role":"user","content":)" + txt +
             R"(},{"role":"user","content":"u"},{"role":"assistant","content":"a"}])",
         {0, S, 1, 2, 3, 4, 5},
         "system"},
        {"elements of other shapes are carried along",
         R"([{"role":"system","content":"rules"},"@",{"role":"assistant","content":[]},42,{"content":"no role"},)"
         R"({"role":"tool","content":"t"},null,{"role":"assistant","content":"a"}])",
         {0, S, 2, 6, 7},
         "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.list;
        text.replace(text.find('@'), 1, uniqueTag());
        const json::Array input = parseList(text);
        // The summary ends before the last keepLast + 1 = 2 messages.
        tune(1, 0, kMax);
        reply({"the gist", {}});
        json::Array list = input;
        const CompressResult got = compress(list);
        const std::int64_t n = static_cast<std::int64_t>(input.size()) - 2;
        ASSERT_EQ(got.count, n);

        json::Array expected;
        for (int index : c.rebuilt) {
            expected.push_back(index == S ? summaryMessage(n, "the gist", c.summaryRole)
                                          : input[static_cast<std::size_t>(index)]);
        }
        EXPECT_EQ(list, expected);
        EXPECT_EQ(calls().back().text, renderForSummary(slice(input, 1, static_cast<std::size_t>(n))));
    }
}

// With a threshold of 0 a summary can stand for no message beyond the system prompt; a later
// request with a longer system head must still send each message once.
TEST_F(SummaryStage, HeadLongerThanSumLenIsNotSentTwice) {
    const std::string tag = uniqueTag();
    const json::Value system = message("system", "rules");
    const json::Value user = message("user", tag + " question");
    const json::Value answer = message("assistant", "answer");
    tune(2, 0, 5);
    reply({"nothing yet", {}});
    json::Array first{system, user, answer};
    const CompressResult made = compress(first);
    ASSERT_EQ(made.count, 1);
    EXPECT_EQ(calls().back().text, "");
    EXPECT_EQ(first, (json::Array{system, summaryMessage(1, "nothing yet", "system"), user, answer}));

    const json::Value extra1 = message("system", "more rules");
    const json::Value extra2 = message("system", "even more rules");
    json::Array later{system, extra1, extra2, user, answer};
    const CompressResult got = compress(later);
    EXPECT_EQ(got.count, 1);
    EXPECT_FALSE(got.fresh);
    EXPECT_EQ(later, (json::Array{system, extra1, extra2, summaryMessage(1, "nothing yet", "system"), user, answer}));
}

TEST_F(SummaryStage, StepOneExitsTouchNothing) {
    tune(2, 0, kMax);
    const json::Array conv = conversation(uniqueTag(), 9);
    json::Array primed = conv;
    ASSERT_EQ(compress(primed).count, 6);
    json::Array edited = conv;
    edited[3].asObject().set("content", "edited");

    struct Case {
        const char* name;
        std::int64_t keepLast;
        std::string model;
        bool upstream;
    };
    const Case cases[] = {
        {"n is 0", 9, "m1", true},
        {"n below 0", 10, "m1", true},
        {"no model", 2, "", true},
        {"no upstream", 2, "m1", false},
    };
    newLog();
    const std::size_t callsBefore = calls().size();
    for (const auto& c : cases) {
        // Unchanged history would match the cached summary; edited history would reset it.
        for (const json::Array* input : std::initializer_list<const json::Array*>{&conv, &edited}) {
            SCOPED_TRACE(std::string(c.name) + (input == &edited ? ", edited" : ", unchanged"));
            tune(c.keepLast, 0, 0);
            json::Array list = *input;
            const CompressResult got =
                maybeCompress(list, context(), c.upstream ? &upstream_ : nullptr, c.model, "/v1/chat/completions", "");
            EXPECT_EQ(got.count, 0);
            EXPECT_FALSE(got.fresh);
            EXPECT_EQ(list, *input);
        }
    }
    EXPECT_TRUE(newLog().empty());
    EXPECT_EQ(calls().size(), callsBefore);

    // The cached summary was still there to be found.
    tune(2, kMax, kMax);
    json::Array list = conv;
    EXPECT_EQ(compress(list).count, 6);
}

TEST_F(SummaryStage, OneSummaryRequestForConcurrentRequestsOfOneConversation) {
    tune(2, 0, 5);
    const json::Array conv = conversation(uniqueTag(), 11);

    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    // The first caller waits until both requests are on their way, then gives the other one
    // time to reach the conversation's lock.
    hook_ = [&](const Call&) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 2s, [&] { return arrived == 2; });
        lock.unlock();
        std::this_thread::sleep_for(50ms);
    };
    CompressResult results[2];
    json::Array lists[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            lists[i] = conv;
            {
                std::lock_guard lock(mu);
                ++arrived;
            }
            cv.notify_all();
            results[i] = compress(lists[i]);
        });
    }
    for (auto& t : threads) t.join();
    hook_ = nullptr;

    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(results[0].count, 8);
    EXPECT_EQ(results[1].count, 8);
    EXPECT_NE(results[0].fresh, results[1].fresh);
    EXPECT_EQ(lists[0], lists[1]);
}

TEST_F(SummaryStage, ConversationsDoNotWaitForEachOther) {
    tune(2, 0, 5);
    const std::string tagA = uniqueTag();
    const json::Array convA = conversation(tagA, 8);
    const json::Array convB = conversation(uniqueTag(), 8);

    std::promise<void> aInside;
    std::promise<void> bDone;
    std::shared_future<void> bDoneFuture = bDone.get_future().share();
    std::atomic<bool> aReleasedByB{false};
    hook_ = [&](const Call& call) {
        if (call.text.find(tagA) == std::string::npos) return;
        aInside.set_value();
        aReleasedByB = bDoneFuture.wait_for(10s) == std::future_status::ready;
    };

    CompressResult resultA;
    std::thread a([&] {
        json::Array list = convA;
        resultA = compress(list);
    });
    const bool entered = aInside.get_future().wait_for(10s) == std::future_status::ready;
    json::Array listB = convB;
    const CompressResult resultB = compress(listB);
    bDone.set_value();
    a.join();
    hook_ = nullptr;

    ASSERT_TRUE(entered);
    EXPECT_TRUE(aReleasedByB) << "B waited for A's summary request";
    EXPECT_TRUE(resultA.fresh);
    EXPECT_TRUE(resultB.fresh);
    EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace zemtra
