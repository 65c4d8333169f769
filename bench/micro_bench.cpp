// Per-request work that sits on every proxied request (routing) and on every chat request
// (decoding and re-encoding the body). The end-to-end comparison lives in run.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/front/routing.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/replies/usage.hpp"

namespace {

// A chat body shaped like an agent's: alternating tool calls and multi-kilobyte tool outputs.
std::string chatBody(int turns) {
    // Plain letters need no JSON escaping, so each tool output adds exactly 2000 bytes to the
    // body.
    const std::string output(2000, 'x');
    std::string body = R"({"model":"bench-small-7b","stream":true,"temperature":0.2,"messages":[)";
    // With this message always first, each later one can begin with a comma, even when turns is 0.
    body += R"({"role":"system","content":"You are a coding agent."})";
    for (int i = 0; i < turns; ++i) {
        const std::string id = "call_" + std::to_string(i);
        // Each turn adds two messages tied by the same id, so 10 turns give 21 messages with the
        // system one. The arguments field is a string that holds JSON, hence the backslashes,
        // which the raw literals carry into the body unchanged.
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
        // parse returns something that tests true on failure. The loop must be left after
        // SkipWithError, which does not leave it by itself.
        if (zemtra::json::parse(body, value)) {
            state.SkipWithError("the generated body did not parse");
            break;
        }
        // Value and output are new in each pass, so their allocation is part of the measured time.
        std::string out;
        zemtra::json::writeCanonical(value, out);
        benchmark::DoNotOptimize(out);
    }
    // Counts the input body once per pass, though the pass both reads and writes it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}
// Tool outputs alone make up 20 kB of the small body and 400 kB of the large one.
BENCHMARK(BM_ChatBodyRoundTrip)->Arg(10)->Arg(200);

void BM_RouteAndMapPath(benchmark::State& state) {
    const zemtra::UpstreamMap upstreams{{"default", "http://127.0.0.1:8888"},
                                        {"local", "http://127.0.0.1:9000/api"}};
    zemtra::Headers headers;
    headers.add("Content-Type", "application/json");
    headers.add("Authorization", "Bearer sk-bench");
    // One path begins with the name of the "local" entry, the other two with no name from the map.
    // A pass handles all three, so the reported time is for three paths, not one.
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

// A chat stream as a server writes it: many small delta events, then the usage chunk.
std::string chatStream(int events) {
    std::string out;
    for (int i = 0; i < events; ++i) {
        out += R"(data: {"id":"chatcmpl-7","object":"chat.completion.chunk","created":1718000000,)"
               R"("model":"bench-small-7b","choices":[{"index":0,"delta":{"content":"token )" +
               std::to_string(i) + R"( "},"finish_reason":null}],"usage":null})" + "\n\n";
    }
    // Only this chunk carries numbers; the delta events have a null usage. Its total, 1000 + 20 =
    // 1020, is what the tokens_per_reply counter is compared with.
    out += R"(data: {"id":"chatcmpl-7","object":"chat.completion.chunk","created":1718000000,)"
           R"("model":"bench-small-7b","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":20,)"
           R"("total_tokens":1020}})" "\n\n";
    // Like the events before it, this ends in a blank line, which the split by event in
    // BM_ChatStreamUsage needs in order to find its last end.
    out += "data: [DONE]\n\n";
    return out;
}

// Stands in for the client and drops the bytes, so the time measured is the wrapper's own and not
// that of any output.
class NullWriter final : public zemtra::ReplyWriter {
public:
    zemtra::Headers& header() override { return headers_; }
    void writeHeader(int) override {}
    zemtra::Error write(std::string_view bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        return {};
    }
    zemtra::Error flush() override { return {}; }
    void writeTrailers(const zemtra::Headers&) override {}

private:
    zemtra::Headers headers_;
};

// The usage wrapper of a streamed chat reply: the stream in writes of range(0) bytes, or one
// event a write when it is 0.
void BM_ChatStreamUsage(benchmark::State& state) {
    const std::string stream = chatStream(2000);
    std::vector<std::string_view> writes;
    const auto size = static_cast<std::size_t>(state.range(0));
    // The split is done before timing starts. At size 0 each piece ends just after a blank line,
    // the + 2 taking in both newlines; otherwise cuts fall anywhere in an event and the last piece
    // may be shorter. The pieces are views, so stream must stay alive and unchanged.
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t end =
            size > 0 ? std::min(stream.size(), at + size) : stream.find("\n\n", at) + 2;
        writes.push_back(std::string_view(stream).substr(at, end - at));
        at = end;
    }
    // Lives across all passes and adds up their tokens, which is why the counter below divides by
    // the iterations.
    zemtra::TrafficStatistics statistics;
    for (auto _ : state) {
        // Both writers are made anew in each pass, as each pass is one whole reply.
        NullWriter client;
        zemtra::UsageWriter writer(client, zemtra::kChatUsage,
                                   [&statistics](std::int64_t tokens) { statistics.recordTokens(tokens); });
        writer.header().set("Content-Type", "text/event-stream");
        writer.writeHeader(200);
        for (std::string_view write : writes) benchmark::DoNotOptimize(writer.write(write));
    }
    // 1020 when the reply's usage is counted once, whole.
    state.counters["tokens_per_reply"] = static_cast<double>(statistics.counters.TotalTokens.load()) /
                                         static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
// With 0 there are 2002 writes: 2000 deltas, the usage chunk and the closing event. With 4096 a
// write usually holds several events and can split one.
BENCHMARK(BM_ChatStreamUsage)->Arg(0)->Arg(4096);

}  // namespace
