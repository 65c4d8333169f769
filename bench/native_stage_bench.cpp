// What the stage costs a Responses or Messages request beside a chat request of the same turns:
// the agent transcripts of the chat stage benchmark (1 MB and 10 MB) written in each format,
// pruned with no summary, through the same entry the proxy calls.
//
//   zemtra_native_stage_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <map>
#include <string>

#include "session_formats.hpp"
#include "transcript.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/front/server_context.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace {

using namespace zemtra;

const std::string& body(std::size_t bytes, ApiFormat format) {
    static std::map<std::pair<std::size_t, ApiFormat>, std::string> made;
    auto [it, inserted] = made.try_emplace({bytes, format});
    if (inserted) it->second = bench::formatChatBody(bench::agentTranscript(bytes, "native"), format);
    return it->second;
}

const char* pathOf(ApiFormat format) {
    switch (format) {
        case ApiFormat::Responses: return "/v1/responses";
        case ApiFormat::Messages: return "/v1/messages";
        default: return "/v1/chat/completions";
    }
}

// The body is copied in before each call, outside the timing, as the proxy holds its own copy.
void run(benchmark::State& state, std::size_t bytes, ApiFormat format) {
    Config config;
    config.CompressThreshold = 1'000'000'000'000;  // pruning only
    static ServerContext core(std::make_shared<UpstreamSummarizer>());
    core.settings.apply(config);
    const auto settings = core.settings.snapshot();
    const CompressionContext context = core.compression(*settings);
    static const UpstreamUrl upstream{"http", "127.0.0.1:8888"};
    const std::string& sent = body(bytes, format);
    std::string probe = sent;
    (void)transformRequest(format, probe, "POST", pathOf(format), Headers{}, upstream, context);
    if (probe == sent) {
        state.SkipWithError("expected a pruned body");
        return;
    }
    std::string forwarded;
    for (auto _ : state) {
        state.PauseTiming();
        forwarded = sent;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            transformRequest(format, forwarded, "POST", pathOf(format), Headers{}, upstream, context).count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sent.size()));
    state.counters["body_bytes"] = static_cast<double>(sent.size());
    state.counters["forwarded_bytes"] = static_cast<double>(forwarded.size());
}

}  // namespace

int main(int argc, char** argv) {
    // A line per request would bury the figures.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) processLog().setOutput(quiet);
    for (const auto& [bytes, label] : {std::pair<std::size_t, const char*>{1'000'000, "1MB"}, {10'000'000, "10MB"}}) {
        for (const ApiFormat format : {ApiFormat::ChatCompletions, ApiFormat::Responses, ApiFormat::Messages}) {
            const std::string name = std::string("pruned/") + std::string(formatName(format)) + "/" + label;
            benchmark::RegisterBenchmark(name.c_str(), run, bytes, format)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
