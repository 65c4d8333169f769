// What the chat stage costs a request: transformRequest on agent transcripts of 100 KB, 1 MB
// and 10 MB, against a bare decode and canonical re-encode of the same body, and the peak
// heap one call needs. Prints a summary with the targets at 10 MB after the run.
//
//   chat_stage_bench [benchmark flags]   the timings, then the memory figures (from a child
//                                        run of itself with --memory) and the summary
//   chat_stage_bench --memory            only the memory figures, one line per case
//   chat_stage_bench --transcript BYTES  writes a transcript body to standard output
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/base/headers.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/front/server_context.hpp"

// ------------------------------------------------------------------ heap accounting
// Live and peak bytes of everything allocated through operator new, which is where every
// string, vector and tree node of the chat stage comes from. Counting is switched on only
// by --memory, in a process of its own, so the timed runs pay for one untaken branch.
namespace heap {
bool counting = false;
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

inline void added(void* p) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto now = live.fetch_add(size, std::memory_order_relaxed) + size;
    if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
}
inline void removed(void* p) {
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
inline void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (counting) added(p);
    return p;
}
inline void release(void* p) noexcept {
    if (p == nullptr) return;
    if (counting) removed(p);
    std::free(p);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::allocate(n); }
void* operator new[](std::size_t n) { return heap::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return heap::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::release(p); }

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct BodySize {
    std::size_t bytes;
    const char* label;
};
constexpr BodySize kSizes[] = {{100'000, "100KB"}, {1'000'000, "1MB"}, {10'000'000, "10MB"}};
constexpr const char* kLargest = "10MB";
// The summary takes the median of these, which a loaded machine needs.
constexpr int kRepetitions = 5;

// Far above any transcript here: the summary stage looks, estimates and passes.
constexpr std::int64_t kNoSummaryThreshold = 1'000'000'000'000;
// Low enough that every transcript here gets summarised on its first request.
constexpr std::int64_t kSummaryThreshold = 1000;

// The two conversations differ in their first user message, so the summary made for the
// cached case is never found by the pruning-only case.
constexpr const char* kPrunedConversation = "pruned";
constexpr const char* kCachedConversation = "cached";

// Targets at 10 MB.
constexpr double kMinPrunedMBps = 200;
constexpr double kMaxPrunedOverReference = 3.0;
constexpr double kMaxCachedOverPruned = 1.5;
constexpr double kMaxPeakOverBody = 6.0;

const std::string& transcript(std::size_t bytes, const char* conversation) {
    static std::map<std::pair<std::size_t, std::string>, std::string> made;
    auto [it, inserted] = made.try_emplace({bytes, conversation});
    if (inserted) it->second = zemtra::bench::agentTranscript(bytes, conversation);
    return it->second;
}

// The same transcript with a lone UTF-16 surrogate escape early in its last message, as a
// client that cuts a string inside an emoji sends it: the first decode fails near the end,
// the body is mended and decoded again.
const std::string& mendedTranscript(std::size_t bytes) {
    static std::map<std::size_t, std::string> made;
    auto [it, inserted] = made.try_emplace(bytes);
    if (inserted) {
        std::string body = transcript(bytes, kPrunedConversation);
        constexpr std::string_view kContent = "\"content\":\"";
        const std::size_t at = body.rfind(kContent);
        if (at != std::string::npos) body.insert(at + kContent.size(), "cut \\ud83d ");
        it->second = std::move(body);
    }
    return it->second;
}

// ------------------------------------------------------------------ the stage under test

std::int64_t summaryCalls = 0;

// Answers at once, with a summary of the size and shape a model writes.
zemtra::SummaryResult fakeSummarize(const zemtra::UpstreamUrl&, std::string_view, std::string_view,
                                    std::string_view, std::string_view, std::stop_token) {
    ++summaryCalls;
    std::string text =
        "## Task\nFix dropped requests whose chunked body ends with an empty chunk extension.\n\n"
        "## Constraints\nDo not touch public headers; keep the change small; tests must pass.\n\n"
        "## User Turns\n1. Fix the chunked decoder and add a regression test.\n2. Keep timeouts configurable.\n\n"
        "## Files\n- src/http/chunked.cpp: extension parsing stops at ';' and drops the last chunk.\n"
        "- tests/parser_test.cpp: new case for `0;foo=bar`.\n\n"
        "## Decisions\nParse and ignore chunk extensions instead of rejecting them.\n\n"
        "## Execution Anchors\n`cmake --build build -j8` passes; `ctest --test-dir build` 39/40, "
        "session_test fails at tests/session_test.cpp:212 (reply.size() is 0, expected 17).\n\n"
        "## State\nDecoder fixed; session_test still failing; next: read src/core/session.cpp around close().\n";
    return {std::move(text), zemtra::Error()};
}

// What a server gives the chat stage: settings, conversations, the fake summarizer, counters.
zemtra::ServerContext& core() {
    static zemtra::ServerContext context([] {
        auto summarizer = std::make_shared<zemtra::CallbackSummarizer>();
        summarizer->text = fakeSummarize;
        return summarizer;
    }());
    return context;
}

void applyThreshold(std::int64_t threshold) {
    zemtra::Config config;
    config.CompressThreshold = threshold;
    core().settings.apply(config);
}

zemtra::ChatOutcome transform(std::string& body) {
    static const zemtra::Headers headers = [] {
        zemtra::Headers h;
        h.add("Content-Type", "application/json");
        h.add("Authorization", "Bearer sk-bench");
        return h;
    }();
    static const zemtra::UpstreamUrl upstream{"http", "127.0.0.1:8888"};
    const auto settings = core().settings.snapshot();
    return zemtra::transformRequest(zemtra::ApiFormat::ChatCompletions, body, "POST", "/v1/chat/completions",
                                    headers, upstream, core().compression(*settings));
}

// One reference call: decode into the tree, write the canonical form, free the tree.
std::string parseAndEncode(const std::string& body) {
    zemtra::json::Value tree;
    if (zemtra::json::parse(body, tree)) return {};
    return zemtra::json::toCanonical(tree);
}

// The body is copied in before each timed call, outside the timing: the proxy has read it
// into a string of its own by then. The call's own work (decode, prune, estimates, the
// summary stage, re-encode, freeing the tree and the client's bytes) is all timed.
//
// Real time is what a client waits; on a shared, loaded machine it also holds the time the
// thread sat waiting for a core, so the CPU time of the call is kept next to it.
template <class Call>
void timeCalls(benchmark::State& state, const std::string& body, Call call) {
    std::string forwarded;
    double cpuSeconds = 0;
    for (auto _ : state) {
        forwarded = body;
        const double cpuStart = threadCpuSeconds();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(call(forwarded));
        const auto end = Clock::now();
        cpuSeconds += threadCpuSeconds() - cpuStart;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["call_cpu_ms"] = benchmark::Counter(cpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["forwarded_bytes"] = static_cast<double>(forwarded.size());
}

void runPruned(benchmark::State& state, std::size_t bytes) {
    applyThreshold(kNoSummaryThreshold);
    const std::string& body = transcript(bytes, kPrunedConversation);
    std::string probe = body;
    const zemtra::ChatOutcome outcome = transform(probe);
    if (probe == body || outcome.count != 0) {
        state.SkipWithError("expected a pruned body and no summary");
        return;
    }
    timeCalls(state, body, [](std::string& b) { return transform(b).count; });
}

void runMended(benchmark::State& state, std::size_t bytes) {
    applyThreshold(kNoSummaryThreshold);
    const std::string& body = mendedTranscript(bytes);
    std::string probe = body;
    const zemtra::ChatOutcome outcome = transform(probe);
    if (probe == body || outcome.count != 0 || probe.find("cut \xEF\xBF\xBD") == std::string::npos) {
        state.SkipWithError("expected a pruned body with U+FFFD in place of the lone surrogate");
        return;
    }
    timeCalls(state, body, [](std::string& b) { return transform(b).count; });
}

void runCachedSummary(benchmark::State& state, std::size_t bytes) {
    applyThreshold(kSummaryThreshold);
    const std::string& body = transcript(bytes, kCachedConversation);
    std::string probe = body;
    (void)transform(probe);  // makes the summary, unless an earlier repetition did
    probe = body;
    const zemtra::ChatOutcome reused = transform(probe);
    if (reused.count <= 0 || !reused.notice.empty()) {
        state.SkipWithError("expected the cached summary to be reused");
        return;
    }
    const std::int64_t callsBefore = summaryCalls;
    timeCalls(state, body, [](std::string& b) { return transform(b).count; });
    if (summaryCalls != callsBefore) state.SkipWithError("a new summary was made inside the timed loop");
}

// With a stable prefix, the request of a conversation whose forwarded list is kept: the client's
// messages are hashed and the forwarded list is copied out of the conversation's state.
void runStablePrefix(benchmark::State& state, std::size_t bytes) {
    zemtra::Config config;
    config.CompressThreshold = kNoSummaryThreshold;
    config.StablePrefix = true;
    core().settings.apply(config);
    const std::string& body = transcript(bytes, kPrunedConversation);
    std::string probe = body;
    (void)transform(probe);  // the conversation's first stretch, pruned
    timeCalls(state, body, [](std::string& b) { return transform(b).count; });
    applyThreshold(kNoSummaryThreshold);
}

void runReference(benchmark::State& state, std::size_t bytes) {
    const std::string& body = transcript(bytes, kPrunedConversation);
    if (parseAndEncode(body).empty()) {
        state.SkipWithError("the transcript does not parse");
        return;
    }
    timeCalls(state, body, [](std::string& b) {
        std::string encoded = parseAndEncode(b);
        const std::size_t size = encoded.size();
        b = std::move(encoded);  // like the chat stage, the new body replaces the old one
        return size;
    });
}

// ------------------------------------------------------------------ memory (--memory)

std::optional<std::int64_t> statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::atoll(line.c_str() + n + 1) * 1024;  // the kernel reports KiB
        }
    }
    return std::nullopt;
}

// Resets the peak resident size (VmHWM) to the current one.
bool resetPeakRss() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

struct MemoryFigures {
    std::int64_t heap = -1;  // peak live heap during the call, above the live heap before it
    std::int64_t rss = -1;   // peak resident size during the call, above the resident size before it
};

template <class Call>
MemoryFigures measureCall(const std::string& body, Call call) {
    std::string forwarded = body;
    malloc_trim(0);  // hand freed pages back, so the resident size starts from what is in use
    const bool rssReset = resetPeakRss();
    const auto rssBefore = statusBytes("VmRSS");
    const std::int64_t liveBefore = heap::live.load();
    heap::peak.store(liveBefore);

    call(forwarded);

    MemoryFigures figures;
    figures.heap = heap::peak.load() - liveBefore;
    const auto hwm = statusBytes("VmHWM");
    if (rssReset && rssBefore && hwm) figures.rss = *hwm - *rssBefore;
    return figures;
}

int memoryMain() {
    heap::counting = true;
    const std::string& pruned = transcript(10'000'000, kPrunedConversation);
    const std::string& cached = transcript(10'000'000, kCachedConversation);

    // Each case is measured on its second call, in the state its timed runs see.
    auto report = [](const char* name, std::size_t size, const MemoryFigures& m) {
        std::printf("memory %s %zu %lld %lld\n", name, size, static_cast<long long>(m.heap),
                    static_cast<long long>(m.rss));
    };
    {
        (void)parseAndEncode(pruned);
        report("reference", pruned.size(),
               measureCall(pruned, [](std::string& b) { b = parseAndEncode(b); }));
    }
    {
        applyThreshold(kNoSummaryThreshold);
        std::string warm = pruned;
        (void)transform(warm);
        report("pruned", pruned.size(), measureCall(pruned, [](std::string& b) { (void)transform(b); }));
    }
    {
        applyThreshold(kSummaryThreshold);
        std::string warm = cached;
        (void)transform(warm);
        const std::int64_t calls = summaryCalls;
        const MemoryFigures m = measureCall(cached, [](std::string& b) { (void)transform(b); });
        if (calls != 1 || summaryCalls != calls) {
            std::fprintf(stderr, "memory: the cached case made %lld summaries, expected 1\n",
                         static_cast<long long>(summaryCalls));
            return 1;
        }
        report("cached", cached.size(), m);
    }
    return 0;
}

// ------------------------------------------------------------------ summary

struct Median {
    double realSeconds = 0;
    double cpuSeconds = 0;
    bool failed = false;
};

// The console output as usual, and the median of each benchmark kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            Median& median = medians[run.run_name.function_name];
            if (run.error_occurred) {
                median.failed = true;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median.realSeconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                const auto cpu = run.counters.find("call_cpu_ms");
                if (cpu != run.counters.end()) median.cpuSeconds = cpu->second.value / 1e3;
            }
        }
    }

    std::map<std::string, Median> medians;
};

std::map<std::string, MemoryFigures> memoryFromChild() {
    std::map<std::string, MemoryFigures> figures;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return figures;
    self[n] = '\0';
    std::string command = "'";
    command += self;
    command += "' --memory";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return figures;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        char name[64];
        std::size_t size = 0;
        long long heapBytes = 0;
        long long rssBytes = 0;
        if (std::sscanf(line, "memory %63s %zu %lld %lld", name, &size, &heapBytes, &rssBytes) == 4) {
            figures[name] = {heapBytes, rssBytes};
        }
    }
    if (::pclose(child) != 0) std::fprintf(stderr, "the memory run failed\n");
    return figures;
}

const char* verdict(bool known, bool ok) { return !known ? "n/a" : ok ? "PASS" : "FAIL"; }

void printSummary(const std::map<std::string, Median>& medians, const std::map<std::string, MemoryFigures>& memory) {
    auto find = [&](const char* benchmark, const char* size) -> std::optional<Median> {
        auto it = medians.find(std::string(benchmark) + "/" + size);
        if (it == medians.end() || it->second.failed || it->second.realSeconds <= 0) return std::nullopt;
        return it->second;
    };
    double load[3] = {0, 0, 0};
    const int loads = ::getloadavg(load, 3);

    std::printf("\n== chat stage summary: medians of %d repetitions; MB = 10^6 bytes ==\n", kRepetitions);
    std::printf("%d cores, load average %.2f %.2f %.2f\n", static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)),
                loads > 0 ? load[0] : 0.0, loads > 1 ? load[1] : 0.0, loads > 2 ? load[2] : 0.0);
    std::printf("%-26s %-6s %11s %9s %9s %10s %10s\n", "case", "size", "body bytes", "real ms", "cpu ms",
                "MB/s real", "MB/s cpu");
    const char* const cases[] = {"chat_stage_pruned", "chat_stage_cached_summary", "parse_and_canonical",
                                 "chat_stage_mended"};
    for (const BodySize& size : kSizes) {
        for (const char* name : cases) {
            const auto median = find(name, size.label);
            if (!median) continue;
            const auto bytes = static_cast<double>(
                transcript(size.bytes, name == cases[1] ? kCachedConversation : kPrunedConversation).size());
            std::printf("%-26s %-6s %11.0f %9.2f %9.2f %10.0f %10.0f\n", name, size.label, bytes,
                        median->realSeconds * 1e3, median->cpuSeconds * 1e3, bytes / median->realSeconds / 1e6,
                        median->cpuSeconds > 0 ? bytes / median->cpuSeconds / 1e6 : -1.0);
        }
    }

    const auto pruned = find(cases[0], kLargest);
    const auto cached = find(cases[1], kLargest);
    const auto reference = find(cases[2], kLargest);
    const double bytes = static_cast<double>(transcript(10'000'000, kPrunedConversation).size());
    std::printf("\nTargets at %s, judged on real time (CPU time in brackets); -1 = not measured:\n", kLargest);
    const double mbps = pruned ? bytes / pruned->realSeconds / 1e6 : -1;
    const double mbpsCpu = pruned && pruned->cpuSeconds > 0 ? bytes / pruned->cpuSeconds / 1e6 : -1;
    std::printf("  pruned, no summary: %.0f MB/s (%.0f), target >= %.0f MB/s: %s (%s)\n", mbps, mbpsCpu,
                kMinPrunedMBps, verdict(pruned.has_value(), mbps >= kMinPrunedMBps),
                verdict(mbpsCpu > 0, mbpsCpu >= kMinPrunedMBps));
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
    const double overReference = pruned && reference ? ratio(pruned->realSeconds, reference->realSeconds) : -1;
    const double overReferenceCpu = pruned && reference ? ratio(pruned->cpuSeconds, reference->cpuSeconds) : -1;
    std::printf("  pruned / reference: %.2fx (%.2fx), target <= %.1fx: %s (%s)\n", overReference, overReferenceCpu,
                kMaxPrunedOverReference, verdict(overReference > 0, overReference <= kMaxPrunedOverReference),
                verdict(overReferenceCpu > 0, overReferenceCpu <= kMaxPrunedOverReference));
    const double overPruned = cached && pruned ? ratio(cached->realSeconds, pruned->realSeconds) : -1;
    const double overPrunedCpu = cached && pruned ? ratio(cached->cpuSeconds, pruned->cpuSeconds) : -1;
    std::printf("  cached summary / pruned: %.2fx (%.2fx), target <= %.1fx: %s (%s)\n", overPruned, overPrunedCpu,
                kMaxCachedOverPruned, verdict(overPruned > 0, overPruned <= kMaxCachedOverPruned),
                verdict(overPrunedCpu > 0, overPrunedCpu <= kMaxCachedOverPruned));
    const auto mended = find(cases[3], kLargest);
    const double mendedOverPruned = mended && pruned ? ratio(mended->realSeconds, pruned->realSeconds) : -1;
    const double mendedOverPrunedCpu = mended && pruned ? ratio(mended->cpuSeconds, pruned->cpuSeconds) : -1;
    std::printf("  a lone surrogate late in the body (decoded twice) / pruned: %.2fx (%.2fx), no target\n",
                mendedOverPruned, mendedOverPrunedCpu);
    std::printf("  peak extra memory of one call, above what was live before it (heap: counted allocations;\n"
                "  resident: VmHWM after a reset, minus VmRSS before):\n");
    for (const char* name : {"pruned", "cached", "reference"}) {
        auto it = memory.find(name);
        const bool known = it != memory.end() && it->second.heap >= 0;
        const double heapRatio = known ? static_cast<double>(it->second.heap) / bytes : -1;
        const double rssRatio = known && it->second.rss >= 0 ? static_cast<double>(it->second.rss) / bytes : -1;
        const bool checked = std::strcmp(name, "reference") != 0;
        std::printf("    %-9s heap %6.1f MB = %.2fx body, resident %6.1f MB = %.2fx body%s%s\n", name,
                    known ? static_cast<double>(it->second.heap) / 1e6 : -1, heapRatio,
                    rssRatio >= 0 ? static_cast<double>(it->second.rss) / 1e6 : -1, rssRatio,
                    checked ? "; target heap <= 6x: " : "", checked ? verdict(known, heapRatio <= kMaxPeakOverBody) : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The stage logs one line per call; the bench keeps the write but not the noise.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) zemtra::processLog().setOutput(devNull);

    if (argc == 2 && std::string_view(argv[1]) == "--memory") return memoryMain();
    if (argc == 3 && std::string_view(argv[1]) == "--transcript") {
        const std::string body = zemtra::bench::agentTranscript(std::strtoull(argv[2], nullptr, 10));
        return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
    }

    for (const BodySize& size : kSizes) {
        const std::string suffix = std::string("/") + size.label;
        for (benchmark::internal::Benchmark* b :
             {benchmark::RegisterBenchmark(("chat_stage_pruned" + suffix).c_str(), runPruned, size.bytes),
              benchmark::RegisterBenchmark(("chat_stage_cached_summary" + suffix).c_str(), runCachedSummary,
                                           size.bytes),
              benchmark::RegisterBenchmark(("parse_and_canonical" + suffix).c_str(), runReference, size.bytes),
              benchmark::RegisterBenchmark(("chat_stage_mended" + suffix).c_str(), runMended, size.bytes),
              benchmark::RegisterBenchmark(("chat_stage_stable_prefix" + suffix).c_str(), runStablePrefix,
                                           size.bytes)}) {
            b->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter.medians, memoryFromChild());
    return 0;
}
