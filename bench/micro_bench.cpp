// Per-request work that sits on every proxied request (routing) and on every chat request
// (decoding and re-encoding the body). The end-to-end comparison lives in run.sh.
#include <benchmark/benchmark.h>

#include <string>

#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/front/routing.hpp"

namespace {

// A chat body shaped like an agent's: alternating tool calls and multi-kilobyte tool outputs.
std::string chatBody(int turns) {
    const std::string output(2000, 'x');
    std::string body = R"({"model":"bench-small-7b","stream":true,"temperature":0.2,"messages":[)";
    body += R"({"role":"system","content":"You are a coding agent."})";
    for (int i = 0; i < turns; ++i) {
        const std::string id = "call_" + std::to_string(i);
        body += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/f)" +
                std::to_string(i) + R"(.cpp\"}"}}]})";
        body += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" + output + R"("})";
    }
    body += "]}";
    return body;
}

void BM_ChatBodyRoundTrip(benchmark::State& state) {
    const std::string body = chatBody(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zemtra::json::Value value;
        if (zemtra::json::parse(body, value)) {
            state.SkipWithError("the generated body did not parse");
            break;
        }
        std::string out;
        zemtra::json::writeCanonical(value, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ChatBodyRoundTrip)->Arg(10)->Arg(200);

void BM_RouteAndMapPath(benchmark::State& state) {
    const zemtra::UpstreamMap upstreams{{"default", "http://127.0.0.1:8888"},
                                        {"local", "http://127.0.0.1:9000/api"}};
    zemtra::Headers headers;
    headers.add("Content-Type", "application/json");
    headers.add("Authorization", "Bearer sk-bench");
    const char* paths[] = {"/v1/chat/completions", "/local/v1/models", "/models"};
    for (auto _ : state) {
        for (const char* path : paths) {
            const zemtra::Route r = zemtra::route(headers, path, upstreams);
            const std::string mapped = zemtra::mapClientPath("/api", r.clientPath);
            benchmark::DoNotOptimize(zemtra::finalPath("/api", mapped));
        }
    }
}
BENCHMARK(BM_RouteAndMapPath);

}  // namespace
