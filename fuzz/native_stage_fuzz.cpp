// The stage for Responses and Messages requests on arbitrary bodies, with a fake summarizer.
//
// Input: one settings byte, then the body. Settings byte, low bits first:
//   bit 0     the Messages format (else Responses)
//   bits 1-2  tuning: 0 high profile, 1 compact, 2 compact summarising at any size and every
//             message, 3 as 2 with a stable prefix (kept across runs, so inputs that share a
//             conversation key meet each other's state)
//   bit 3     the summarizer fails
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quiet_log.hpp"
#include "zemtraproxy/compression/native_stage.hpp"
#include "zemtraproxy/compression/raw_list.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/settings/config.hpp"

using namespace zemtra;

namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
    return n;
}

// The list's elements as found in the bytes are the elements the parser reads; a body with
// no escapes at all, whose member is a list, always has it found.
void checkRawList(const std::string& body, const char* name) {
    json::Value root;
    const bool parsed = !json::parse(body, root);
    const std::optional<RawList> raw = findRawList(body, name);
    const json::Value* list = parsed && root.isObject() ? root.find(name) : nullptr;
    if (list == nullptr || !list->isArray()) {
        fuzz::check(!parsed || !raw, "a list was found where the parser reads none");
        return;
    }
    if (!raw) {
        fuzz::check(body.find('\\') != std::string::npos, "a plain body's list was not found");
        return;
    }
    fuzz::check(raw->elements.size() == list->asArray().size(), "the list's elements were miscounted");
    for (std::size_t i = 0; i < raw->elements.size(); ++i) {
        const ByteSpan span = raw->elements[i];
        json::Value element;
        fuzz::check(!json::parse(std::string_view(body).substr(span.begin, span.end - span.begin), element) &&
                        element == list->asArray()[i],
                    "an element's bytes are not the element the parser reads");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceProcessLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const ApiFormat format = flags & 1 ? ApiFormat::Messages : ApiFormat::Responses;
    const int tuning = (flags >> 1) & 3;
    const bool fails = (flags & 8) != 0;
    Config config;
    if (tuning >= 1) config.Fidelity = "compact";
    if (tuning >= 2) {
        config.CompressThreshold = 1;
        config.CompressEvery = 1;
    }
    config.StablePrefix = tuning == 3;
    fillDefaults(config);
    const TuningValues tuned = tuningFor(config);
    static Sessions sessions;
    static TrafficCounters counters;

    const std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkRawList(sent, format == ApiFormat::Responses ? "input" : "messages");
    std::string body = sent;
    const UpstreamUrl upstream{"http", "127.0.0.1:8888"};
    CallbackSummarizer summarizer;
    summarizer.native = [&](const UpstreamUrl&, std::string_view, std::string request, const SummaryHeaders&,
                            std::stop_token) -> SummaryResult {
        json::Value parsed;
        fuzz::check(!json::parse(request, parsed), "a summary request that does not parse");
        if (fails) return {{}, Error("upstream summarizer unreachable")};
        return {"## Task\nkeep going", {}};
    };
    const CompressionContext context{tuned, sessions, summarizer, counters};
    CallerQueue here;
    ChatOutcome outcome;
    const std::string path = format == ApiFormat::Responses ? "/v1/responses" : "/v1/messages";
    transformNativeAsync(format, body, "POST", path, "", Headers{}, upstream, context, here.executor(), {},
                         [&](ChatOutcome result) {
                             outcome = std::move(result);
                             here.finish();
                         });
    here.runUntilFinished();

    fuzz::check(outcome.count >= 0 && outcome.notice.empty(), "a negative count or a notice");
    // The body sent once more when the server refuses the signed reasoning: a list the client's
    // own, with nothing signed added.
    if (outcome.retry) {
        const std::string& again = outcome.retry->body;
        json::Value retried;
        if (json::parse(again, retried)) fuzz::fail("the body sent once more does not parse");
        const char* name = format == ApiFormat::Responses ? "input" : "messages";
        const auto before = findRawList(sent, name);
        const auto after = findRawList(again, name);
        fuzz::check(before && after && again.substr(0, after->list.begin) == sent.substr(0, before->list.begin) &&
                        again.substr(after->list.end) == sent.substr(before->list.end),
                    "bytes outside the list changed in the body sent once more");
        fuzz::check(count(again, "\"encrypted_content\"") <= count(sent, "\"encrypted_content\"") &&
                        count(again, "\"signature\"") <= count(sent, "\"signature\""),
                    "a signed or encrypted item was added to the body sent once more");
    }
    if (body == sent) {
        fuzz::check(outcome.count == 0, "a summary was used but the body was not rewritten");
        return 0;
    }
    json::Value root;
    if (json::parse(body, root)) fuzz::fail("the rewritten body does not parse");
    const char* name = format == ApiFormat::Responses ? "input" : "messages";
    const auto before = findRawList(sent, name);
    const auto after = findRawList(body, name);
    fuzz::check(before && after, "a body was rewritten whose list cannot be found");
    fuzz::check(body.substr(0, after->list.begin) == sent.substr(0, before->list.begin) &&
                    body.substr(after->list.end) == sent.substr(before->list.end),
                "bytes outside the list changed");
    fuzz::check(count(body, "\"cache_control\"") <= count(sent, "\"cache_control\""), "a cache marker was added");
    fuzz::check(count(body, "\"encrypted_content\"") <= count(sent, "\"encrypted_content\"") &&
                    count(body, "\"signature\"") <= count(sent, "\"signature\""),
                "a signed or encrypted item was added");
    return 0;
}
