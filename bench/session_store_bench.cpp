// What sharing conversations through Redis adds to a turn, beside keeping them in memory
// (which adds nothing): a copy that holds the latest asks only for the version, then saves
// the state its turn leaves; a copy that switches in fetches the whole record. States of a
// growing conversation's sizes, on a redis-server of the benchmark's own on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/redis_server.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/sharing/redis_sessions.hpp"

namespace {

using namespace zemtra;

test::RedisServer* server = nullptr;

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
    const std::string key = "turn-" + std::to_string(state.range(0));
    std::uint64_t version = 0;
    SharedRecord record;
    if (shared->fetch(key, 0, record) == Fetched::Newer) version = record.version;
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
    const std::string key = "switch-" + std::to_string(state.range(0));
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

// The summary's lease, taken and ended.
void BM_Lease(benchmark::State& state) {
    auto shared = store();
    for (auto _ : state) {
        std::string token;
        if (shared->takeLease("lease", token) != Leased::Taken) state.SkipWithError("lease busy");
        shared->endLease("lease", token);
    }
}

BENCHMARK(BM_TurnHoldingTheLatest)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnAfterASwitch)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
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
