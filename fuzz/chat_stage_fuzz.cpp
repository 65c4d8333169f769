// The chat stage on arbitrary request bodies, with a fake summarizer in place of the upstream.
//
// Input: one settings byte, then the body. Settings byte, low bits first:
//   bits 0-1  tuning: 0 high profile, 1 compact, 2 compact summarising at any size and every
//             message, 3 as 2 with a threshold of 0 (a context window of 1)
//   bit 2     the summarizer fails
//   bit 3     reasoning is kept
//   bit 4     the client sends an Authorization header
//   bit 6     stablePrefix: each list extends the last one of its conversation (kept across
//             runs, so inputs that share a conversation key meet each other's state)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quiet_log.hpp"
#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/front/server_context.hpp"

using namespace zemtra;

namespace {

constexpr std::string_view kSummaryOpening = "[Zemtra-proxy: earlier conversation (";

// What the fake summarizer was asked and answered during one run.
struct SummarizerScript {
    bool fails = false;
    int calls = 0;
};
SummarizerScript script;

SummaryResult fakeSummarize(const UpstreamUrl&, std::string_view, std::string_view model, std::string_view,
                            std::string_view, std::stop_token) {
    fuzz::check(!model.empty(), "the summarizer was called without a model");
    ++script.calls;
    if (script.fails) return {{}, Error("upstream summarizer unreachable")};
    return {"## Task\nfix the parser \xE2\x80\x94 keep going\n\n## State\nnext: run the tests", {}};
}

SummaryResult fakeSummarizeBody(const UpstreamUrl& upstream, std::string_view path, std::string body,
                                std::string_view authorization, std::stop_token stop) {
    json::Value root;
    fuzz::check(!json::parse(body, root) && root.find("messages") && root.find("messages")->isArray(),
                "a summary request body that is not a chat request");
    const json::Value* model = root.find("model");
    return fakeSummarize(upstream, path, model && model->isString() ? model->asString() : std::string(), body,
                         authorization, std::move(stop));
}

// What a server gives the chat stage, with the fake summarizer.
ServerContext& core() {
    static ServerContext context([] {
        auto summarizer = std::make_shared<CallbackSummarizer>();
        summarizer->text = fakeSummarize;
        summarizer->body = fakeSummarizeBody;
        return summarizer;
    }());
    return context;
}

void applySettings(std::uint8_t flags) {
    Config config;
    const int tuning = flags & 3;
    if (tuning >= 1) config.Fidelity = "compact";
    if (tuning >= 2) {
        config.CompressThreshold = 1;
        config.CompressEvery = 1;
    }
    if (tuning == 3) config.ContextWindow = 1;
    if (flags & 8) config.StripReasoning = false;
    if (flags & 64) config.StablePrefix = true;
    core().settings.apply(config);
}

// The message count of a body the stage would work on, or -1.
long messageCount(const std::string& body) {
    json::Value root;
    if (json::parse(body, root) || !root.isObject()) return -1;
    const json::Value* messages = root.find("messages");
    return messages && messages->isArray() ? static_cast<long>(messages->asArray().size()) : -1;
}

bool holdsSummaryMessage(const json::Array& messages) {
    for (const json::Value& message : messages) {
        const json::Value* content = message.find("content");
        if (content && content->isString() && content->asString().starts_with(kSummaryOpening)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceProcessLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    applySettings(flags);
    script = {(flags & 4) != 0, 0};

    const std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body = sent;
    Headers headers;
    if (flags & 16) headers.add("Authorization", "Bearer sk-test");
    const auto settings = core().settings.snapshot();
    const ChatOutcome outcome = transformRequest(ApiFormat::ChatCompletions, body, "POST", "/v1/chat/completions",
                                                 headers, UpstreamUrl{"http", "127.0.0.1:8888"},
                                                 core().compression(*settings));

    fuzz::check(outcome.count >= 0, "negative summary count");
    fuzz::check(outcome.notice.empty() || (outcome.count > 0 && script.calls > 0 && !script.fails),
                "a notice without a fresh summary");
    if (body == sent) {
        fuzz::check(outcome.count == 0, "a summary was used but the body was not rewritten");
        return 0;
    }

    json::Value root;
    if (json::parse(body, root)) fuzz::fail("the rewritten body does not parse");
    const json::Value* messages = root.find("messages");
    fuzz::check(messages && messages->isArray(), "the rewritten body lost its message list");
    if (outcome.count > 0) {
        fuzz::check(holdsSummaryMessage(messages->asArray()), "a summary was used but no summary message is sent");
    } else {
        fuzz::check(static_cast<long>(messages->asArray().size()) == messageCount(sent),
                    "pruning changed the number of messages");
    }
    return 0;
}
