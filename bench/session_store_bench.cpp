// What sharing conversations through Redis adds, beside keeping them in memory, on a
// redis-server of the benchmark's own on 127.0.0.1:
// - BM_GrowingChat: a chat request of a growing agent conversation of about 1 MB through the
//   chat stage, timed until its body is ready to forward (the state is saved after that,
//   while the request is upstream), and the turn whole (with the save), per store, with and
//   without a stable prefix; the conversation holds a summary;
// - the store's own calls: a copy that holds the latest asks only for the version, then saves
//   the state its turn leaves; a copy that switches in fetches the whole record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "support/redis_server.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/front/server_context.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/sharing/redis_sessions.hpp"

namespace {

using namespace zemtra;

test::RedisServer* server = nullptr;
int runs = 0;  // a key of its own per run: the benchmark library runs each case more than once

std::unique_ptr<RedisSessions> store() {
    SessionStoreAddress address;
    (void)parseSessionStoreAddress(server->address(), address);
    return std::make_unique<RedisSessions>(address, server->address());
}

std::string stateOf(std::int64_t bytes) {
    std::string state(static_cast<std::size_t>(bytes), 'x');
    for (std::size_t i = 0; i < state.size(); i += 97) state[i] = static_cast<char>('a' + i % 26);
    return state;
}

// One turn of a copy that holds the latest: the version check, then the save of its state.
void BM_TurnHoldingTheLatest(benchmark::State& state) {
    auto shared = store();
    const std::string bytes = stateOf(state.range(0));
    const std::string key = "turn-" + std::to_string(state.range(0)) + "-" + std::to_string(++runs);
    std::uint64_t version = 0;
    SharedRecord record;
    if (shared->save(key, 0, bytes, version) != Saved::Stored) state.SkipWithError("save refused");
    for (auto _ : state) {
        if (shared->fetch(key, version, record) != Fetched::Same) state.SkipWithError("the copy fell behind");
        std::uint64_t next = 0;
        if (shared->save(key, version, bytes, next) != Saved::Stored) state.SkipWithError("save refused");
        version = next;
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A turn served by the other copy: the whole record comes over, then the save.
void BM_TurnAfterASwitch(benchmark::State& state) {
    auto a = store();
    auto b = store();
    const std::string bytes = stateOf(state.range(0));
    const std::string key = "switch-" + std::to_string(state.range(0)) + "-" + std::to_string(++runs);
    std::uint64_t version = 0;
    if (a->save(key, 0, bytes, version) != Saved::Stored) state.SkipWithError("save refused");
    bool onA = false;
    for (auto _ : state) {
        RedisSessions& copy = onA ? *a : *b;
        onA = !onA;
        SharedRecord record;
        if (copy.fetch(key, 0, record) != Fetched::Newer) state.SkipWithError("nothing fetched");
        std::uint64_t next = 0;
        if (copy.save(key, record.version, bytes, next) != Saved::Stored) state.SkipWithError("save refused");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What a turn adds before the request goes upstream: the version check of a copy that holds
// the latest.
void BM_LoadHoldingTheLatest(benchmark::State& state) {
    auto shared = store();
    const std::string key = "load-" + std::to_string(++runs);
    std::uint64_t version = 0;
    if (shared->save(key, 0, stateOf(1 << 20), version) != Saved::Stored) state.SkipWithError("save refused");
    SharedRecord record;
    for (auto _ : state) {
        if (shared->fetch(key, version, record) != Fetched::Same) state.SkipWithError("the copy fell behind");
    }
}

// The summary's lease, taken and ended.
void BM_Lease(benchmark::State& state) {
    auto shared = store();
    for (auto _ : state) {
        std::string token;
        if (shared->takeLease("lease", token) != Leased::Taken) state.SkipWithError("lease busy");
        shared->endLease("lease", token);
    }
}

// One round of an agent: a call and an output of about 8 KB.
void addRound(zemtra::json::Array& list, int round) {
    using zemtra::json::Object;
    using zemtra::json::Value;
    const std::string id = "call_" + std::to_string(round);
    Object function;
    function.set("arguments", R"({"path":"src/file)" + std::to_string(round) + R"(.cpp"})");
    function.set("name", "read_file");
    Object call;
    call.set("function", Value(std::move(function)));
    call.set("id", id);
    call.set("type", "function");
    Object calling;
    calling.set("content", nullptr);
    calling.set("role", "assistant");
    calling.set("tool_calls", zemtra::json::Array{Value(std::move(call))});
    list.push_back(Value(std::move(calling)));
    Object result;
    result.set("content", "line " + std::to_string(round) + "\n" + stateOf(8000));
    result.set("role", "tool");
    result.set("tool_call_id", id);
    list.push_back(Value(std::move(result)));
}

std::string chatBody(const zemtra::json::Array& list) {
    zemtra::json::Object body;
    body.set("messages", list);
    body.set("model", "m");
    return zemtra::json::toCanonical(zemtra::json::Value(std::move(body)));
}

// Arguments: store (0: memory, 1: Redis), stable prefix (0, 1).
void BM_GrowingChat(benchmark::State& state) {
    const bool redis = state.range(0) == 1;
    auto summarizer = std::make_shared<CallbackSummarizer>();
    summarizer->text = [](const UpstreamUrl&, std::string_view, std::string_view, std::string_view, std::string_view,
                          std::stop_token) { return SummaryResult{std::string(2000, 's'), Error()}; };
    summarizer->body = [](const UpstreamUrl&, std::string_view, std::string, std::string_view, std::stop_token) {
        return SummaryResult{std::string(2000, 's'), Error()};
    };
    ServerContext core(summarizer);
    Config config;
    config.CompressThreshold = 20'000;       // a summary early in the conversation
    config.CompressEvery = 1'000'000'000;    // and no refresh while timed
    config.StablePrefix = state.range(1) == 1;
    config.SessionStore = redis ? server->address() : std::string();
    core.settings.apply(config);
    core.sharing.apply(config.SessionStore);
    const auto settings = core.settings.snapshot();
    if (settings->tuning.stablePrefix) {
        auto tuned = std::make_shared<Settings>(*settings);
        tuned->tuning.stableRefresh = 1'000'000'000;
        core.settings.publish(tuned);
    }
    Headers headers;
    headers.add("Authorization", "Bearer sk-bench");
    const UpstreamUrl upstream{"http", "127.0.0.1:8888"};

    zemtra::json::Array list{zemtra::json::Object{}, zemtra::json::Object{}};
    list[0].asObject().set("content", "You are a coding agent.");
    list[0].asObject().set("role", "system");
    list[1].asObject().set("content", "fix the parser " + std::to_string(state.range(0) * 2 + state.range(1)));
    list[1].asObject().set("role", "user");
    int round = 0;
    std::int64_t bodyBytes = 0;
    double turnSeconds = 0;
    const auto send = [&](bool timed) {
        std::string body = chatBody(list);
        bodyBytes = static_cast<std::int64_t>(body.size());
        const auto snapshot = core.settings.snapshot();
        const CompressionContext context = core.compression(*snapshot);
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point ready;
        transformRequestAsync(ApiFormat::ChatCompletions, body, "POST", "/v1/chat/completions", "", headers, upstream,
                              context, [](std::function<void()> step) { step(); }, {},
                              [&](ChatOutcome) { ready = std::chrono::steady_clock::now(); });
        const auto ended = std::chrono::steady_clock::now();  // the turn passed on, saved
        if (timed) {
            state.SetIterationTime(std::chrono::duration<double>(ready - started).count());
            turnSeconds += std::chrono::duration<double>(ended - started).count();
        }
    };
    while (chatBody(list).size() < 1'000'000) {  // the conversation up to 1 MB, untimed
        addRound(list, round++);
        send(false);
    }
    for (auto _ : state) {
        addRound(list, round++);
        send(true);
    }
    state.counters["body_MB"] = static_cast<double>(bodyBytes) / 1e6;
    state.counters["turn_ms"] = turnSeconds * 1e3 / static_cast<double>(state.iterations());
    if (!core.sharing.problem().empty()) state.SkipWithError(core.sharing.problem().c_str());
}

BENCHMARK(BM_GrowingChat)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"redis", "stable"})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnHoldingTheLatest)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnAfterASwitch)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadHoldingTheLatest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lease)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!test::redisServerFound()) {
        std::fprintf(stderr, "no redis-server: run scripts/install-deps.sh\n");
        return 1;
    }
    test::RedisServer redis;
    if (!redis.start()) {
        std::fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    server = &redis;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
