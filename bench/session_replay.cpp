// Replays a long agent session, request by request, through the real proxy to a strict mock
// server, and reports per setting what a prefix-caching server would be given: tokens
// forwarded and prefill work, each beside the client's own, and what the summaries cost.
//
//   zemtra_session_replay [SOURCE_ROOT]
//   SESSION_FORMATS=chat,responses,messages (the default: all three); SESSION_LOG=1 shows the
//   summary and compaction lines on standard error
//   SESSION_GROWTH=500,2000 SESSION_REWRITE=80,120 SESSION_REFRESH=5000,10000 SESSION_THRESHOLD=20000
//   SESSION_REACH=100,120 zemtra_session_replay   (the frontier: other compaction rules and
//   summary refreshes)
//   SESSION_SEED=N another session of the same shape, to see how much the figures owe to one
//   SESSION_PARALLEL=N rounds of parallel calls of up to N calls (2 by default)
//   SESSION_SIGNED=1 the server signs its reasoning and binds each signature to the history the
//   proxy forwarded before it, refusing it once that history changed (Messages thinking signed)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_session.hpp"
#include "session_formats.hpp"
#include "support/http_client.hpp"
#include "support/proxy_fixture.hpp"
#include "support/strict_chat_upstream.hpp"
#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace {

using namespace zemtra;

// A server that keeps the last few prompts of the conversation and processes a new one from
// the first byte that differs from the closest of them.
class PromptCache {
public:
    // Bytes of `prompt` the server processes anew.
    std::size_t process(const std::string& prompt) {
        std::size_t best = 0;
        for (const std::string& cached : recent_) {
            // The four-iterator form stops at the end of the shorter string, so a cached prompt
            // longer or shorter than this one is handled alike. If 800 of 1000 bytes agree with
            // the closest prompt, 200 are returned.
            const auto [a, b] = std::mismatch(prompt.begin(), prompt.end(), cached.begin(), cached.end());
            best = std::max(best, static_cast<std::size_t>(a - prompt.begin()));
        }
        recent_.push_back(prompt);
        // Four prompts are kept, oldest out first. Summary requests pass through the same cache as
        // the conversation's, so each of them takes one of these places.
        if (recent_.size() > 4) recent_.pop_front();
        return prompt.size() - best;
    }

private:
    std::deque<std::string> recent_;
};

// Prompt token counts are estimates: bytes of the canonical prompt divided by four. replay fills
// requests, the client fields, failures, resets and compactions; ModelServer counts the rest as
// requests arrive, so a copy from it holds zeros in the others until replay adds them.
struct Figures {
    std::size_t requests = 0;
    std::int64_t clientTokens = 0, clientPrefill = 0;
    std::int64_t forwardedTokens = 0, prefill = 0;
    std::int64_t summaries = 0, summaryInput = 0, summaryPrefill = 0, summaryOutput = 0;
    std::int64_t rewrites = 0;  // forwarded lists that did not extend the one before
    std::int64_t refusals = 0, failures = 0, resets = 0, compactions = 0;
    std::int64_t clientRefusals = 0;  // refusals that reached the client
};

bool signedSession() {
    const char* text = std::getenv("SESSION_SIGNED");
    return text != nullptr && std::string(text) == "1";
}

ApiFormat formatOf(const std::string& target) {
    if (target.find("/responses") != std::string::npos) return ApiFormat::Responses;
    if (target.find("/messages") != std::string::npos) return ApiFormat::Messages;
    return ApiFormat::ChatCompletions;
}

const char* pathOf(ApiFormat format) {
    switch (format) {
        case ApiFormat::Responses: return "/v1/responses";
        case ApiFormat::Messages: return "/v1/messages";
        default: return "/v1/chat/completions";
    }
}

// A summary reply in the request's own format.
test::Reply summaryReply(ApiFormat format, const std::string& text) {
    if (format == ApiFormat::ChatCompletions) return test::chatCompletion(text);
    json::Object part;
    part.set("text", text);
    part.set("type", format == ApiFormat::Responses ? "output_text" : "text");
    json::Object reply;
    if (format == ApiFormat::Responses) {
        json::Object item;
        item.set("content", json::Array{json::Value(std::move(part))});
        item.set("type", "message");
        reply.set("output", json::Array{json::Value(std::move(item))});
    } else {
        reply.set("content", json::Array{json::Value(std::move(part))});
    }
    return test::Reply::json(200, json::toCanonical(json::Value(std::move(reply))));
}

// The mock model server: strict about tool rounds, answering summaries at a length that grows
// with what they are given, as a model's does.
class ModelServer {
public:
    test::MockUpstream::Handler handler() {
        return [this](const test::ReceivedRequest& request) { return answer(request); };
    }
    Figures figures() {
        std::lock_guard lock(mu_);
        return figures_;
    }

    // The reasoning of the client's elements from `from` on, as this server wrote it after the
    // last list it took (and the elements before it in the reply).
    void bindReply(const json::Array& client, std::size_t from, bool responses) {
        std::lock_guard lock(mu_);
        // Starts from the list the server last accepted, not from the client's own, because the
        // proxy may have changed what came before. Each element is appended once its reasoning is
        // bound, so the digest for a later element also covers the earlier ones of the same reply.
        json::Array before = lastList_;
        for (std::size_t p = from; p < client.size(); ++p) {
            const json::Value& element = client[p];
            if (responses) {
                const json::Value* sealed = element.find("encrypted_content");
                if (sealed != nullptr && sealed->isString()) bound_[sealed->asString()] = test::historyDigest(before);
            } else if (const json::Value* content = element.find("content"); content != nullptr && content->isArray()) {
                // A signature inside a message is bound to the list before it and to the blocks
                // ahead of it in that message; unsigned thinking, with an empty signature, gets no
                // binding.
                json::Array blocks;
                for (const json::Value& block : content->asArray()) {
                    const json::Value* signature = block.find("signature");
                    if (signature != nullptr && signature->isString() && !signature->asString().empty())
                        bound_[signature->asString()] = test::historyDigest(before, blocks);
                    blocks.push_back(block);
                }
            }
            before.push_back(element);
        }
    }

private:
    // Order matters here: the reasoning check comes first and applies to both kinds of native
    // request, then summaries are checked, counted and answered, and what is left is counted as
    // conversation before its structure is checked. A conversation request refused for its
    // structure is thus in the token counts, while one refused for its reasoning is not.
    test::Reply answer(const test::ReceivedRequest& request) {
        // Held for the whole answer, so the cache, the last list and the counters change together
        // even when requests arrive at the same time.
        std::lock_guard lock(mu_);
        const ApiFormat format = formatOf(request.target);
        json::Value root;
        (void)json::parse(request.body, root);
        const std::string list = bench::promptOf(request.body, format);
        // The prompt enters the cache before any check, so a refused request also becomes a prompt
        // that later ones can match.
        const auto fresh = static_cast<std::int64_t>(cache_.process(list) / 4);
        const bool summary = format == ApiFormat::ChatCompletions ? test::isSummaryRequest(request)
                                                                  : test::isNativeSummaryRequest(request);
        if (signedSession() && format != ApiFormat::ChatCompletions) {
            if (const auto fault = test::reasoningFault(root, format == ApiFormat::Responses, bound_)) {
                ++figures_.refusals;
                return test::reasoningRefusal(format == ApiFormat::Responses, *fault);
            }
        }
        if (summary && format != ApiFormat::ChatCompletions &&
            (format == ApiFormat::Responses ? test::responsesFault(root) : test::messagesFault(root))) {
            ++figures_.refusals;
            return test::Reply::json(400, R"({"error":{"message":"refused"}})");
        }
        if (summary) {
            const json::Value* max = root.find(format == ApiFormat::Responses ? "max_output_tokens" : "max_tokens");
            const std::int64_t cap = max && max->isNumber() ? std::stoll(max->asNumber().text) : 2000;
            const std::int64_t input = static_cast<std::int64_t>(list.size() / 4);
            // A prompt of 40000 bytes counts as 10000 tokens and gets 300 + 1000 = 1300 tokens of
            // summary, unless the cap is lower. The text below is then filled to at least 1300 * 4
            // = 5200 bytes.
            const std::int64_t output = std::min(cap, 300 + input / 10);
            ++figures_.summaries;
            figures_.summaryInput += input;
            figures_.summaryPrefill += fresh;
            figures_.summaryOutput += output;
            std::string text = "## Task\n";
            while (static_cast<std::int64_t>(text.size()) < output * 4) text += "Files read, decisions taken, state. ";
            return summaryReply(format, text);
        }
        figures_.forwardedTokens += static_cast<std::int64_t>(list.size() / 4);
        figures_.prefill += fresh;
        // The previous list ends in a closing bracket, which a longer list replaces with a comma,
        // so the last byte is left out of the comparison: [a,b] is extended by [a,b,c] because
        // both begin with [a,b. A list of the same length or shorter counts as rewritten, even if
        // it is identical.
        if (!last_.empty() && !(list.size() > last_.size() && list.compare(0, last_.size() - 1, last_, 0, last_.size() - 1) == 0))
            ++figures_.rewrites;
        last_ = list;
        if (format != ApiFormat::ChatCompletions) {
            if (const auto fault = format == ApiFormat::Responses ? test::responsesFault(root) : test::messagesFault(root)) {
                ++figures_.refusals;
                std::fprintf(stderr, "refused: %s\n", fault->c_str());
                return test::Reply::json(400, R"({"error":{"message":"refused"}})");
            }
            // Set only once the list has passed the check, as bindReply treats it as the history
            // the next reasoning was written after.
            lastList_ = root.find(format == ApiFormat::Responses ? "input" : "messages")->asArray();
            // The session's turns are fixed beforehand, so the reply needs no model text; nothing
            // from it enters the next request.
            return test::Reply::json(200, R"({"usage":{"input_tokens":1,"output_tokens":1}})");
        }
        const json::Value* messages = root.find("messages");
        if (messages == nullptr || !messages->isArray()) {
            ++figures_.refusals;
            return test::Reply::json(400, R"({"error":{"message":"no message list"}})");
        }
        if (const auto fault = test::toolRoundFault(messages->asArray())) {
            ++figures_.refusals;
            return test::Reply::json(400, R"({"error":{"message":"refused"}})");
        }
        return test::Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    }

    std::mutex mu_;
    PromptCache cache_;
    std::string last_;
    Figures figures_;
    test::ReasoningBindings bound_;
    json::Array lastList_;  // the last list taken, which a reply's reasoning is bound to
};

// Fields are filled by position in main, so their order counts. For growth, refresh, rewrite and
// reach, only values above zero are written to the tuning.
struct Setting {
    std::string name;
    bool stable = false;
    std::int64_t threshold = 50000;
    std::int64_t growth = 0;   // 0: the built-in rule
    std::int64_t refresh = 0;  // 0: the built-in rule
    std::int64_t rewrite = 0;  // percent; 0: the built-in rule
    std::int64_t reach = 0;    // percent; 0: the built-in rule
};

// Plays one session in one format with one setting against a fresh proxy and server, then prints a
// table row. The run number goes into the text given to the session and decides who prints the
// heading, so it has to start at 0 and differ between calls.
Figures replay(const Setting& setting, ApiFormat format, const std::string& root, int run) {
    const char* seedText = std::getenv("SESSION_SEED");
    const unsigned long long seed =
        seedText != nullptr ? std::strtoull(seedText, nullptr, 0) : bench::AgentSession::kDefaultSeed;
    const bench::AgentSession session(root, "replay " + std::to_string(run), seed);
    // Declared before the proxy and the upstream, so it is destroyed after them: the upstream's
    // handler points into it.
    ModelServer model;
    test::ProxyUnderTest proxy;
    test::MockUpstream upstream;
    upstream.setHandler(model.handler());
    proxy.configure({{"default", upstream.url()}});
    // Starts from the configuration just installed, so the upstream stays in place and only the
    // threshold and the prefix mode change.
    Config config = *proxy.server().activeConfig();
    config.CompressThreshold = setting.threshold;
    config.StablePrefix = setting.stable;
    proxy.server().Apply(config);
    proxy.tune([&setting](TuningValues& tuning) {
        if (setting.growth > 0) tuning.stableGrowth = setting.growth;
        if (setting.refresh > 0) tuning.stableRefresh = setting.refresh;
        if (setting.rewrite > 0) tuning.stableRewritePercent = setting.rewrite;
        if (setting.reach > 0) tuning.stableReachPercent = setting.reach;
    });
    // Everything above is set before the start, so the first request already runs under the
    // setting. A proxy that cannot start ends the whole program with status 2, not just this run.
    if (Error error = proxy.start()) {
        std::fprintf(stderr, "proxy did not start: %s\n", error.message().c_str());
        std::exit(2);
    }

    // The baseline: the client's own prompts pass through a separate cache of the same kind, as if
    // no proxy stood between. The model server's cache sees the forwarded lists and the summary
    // prompts instead.
    PromptCache client;
    Figures own;
    const bool signs = signedSession() && format != ApiFormat::ChatCompletions;
    const auto listOf = [format](const std::string& body) {
        json::Value root;
        (void)json::parse(body, root);
        const json::Value* list = root.find(format == ApiFormat::Responses ? "input" : "messages");
        return list != nullptr && list->isArray() ? list->asArray() : json::Array{};
    };
    std::size_t taken = 0;  // client elements the server has answered
    for (std::size_t r = 0; r < session.requestEnds().size(); ++r) {
        test::HttpRequest request;
        request.method = "POST";
        request.target = pathOf(format);
        request.headers = {{"Content-Type", "application/json"}};
        request.body = bench::sessionBody(session, r, format, signs);
        if (signs) {
            // The server wrote the reasoning that came since, after the last list it took.
            const json::Array list = listOf(request.body);
            // Has to run before the request is sent, because the server checks the signatures on
            // arrival. If the last request had 12 elements and this one has 15, elements 12 to 14
            // are bound; the first request binds from element 0 against an empty list.
            model.bindReply(list, taken, format == ApiFormat::Responses);
            taken = list.size();
        }
        const std::string list = bench::promptOf(request.body, format);
        own.clientTokens += static_cast<std::int64_t>(list.size() / 4);
        own.clientPrefill += static_cast<std::int64_t>(client.process(list) / 4);
        // Requests go out one at a time, each with a limit of 120 seconds, so the client's turns
        // are sent in session order.
        const test::HttpResponse response = test::fetch(proxy.port(), request, std::chrono::seconds(120));
        // A 400 is how the mock refuses a request, so it is counted apart from failures, which are
        // missing replies and any status other than 200 or 400.
        if (!response.ok() || (response.status != 200 && response.status != 400)) ++own.failures;
        if (response.ok() && response.status == 400) ++own.clientRefusals;
    }
    proxy.stop();
    Figures figures = model.figures();
    figures.requests = session.requestEnds().size();
    figures.clientTokens = own.clientTokens;
    figures.clientPrefill = own.clientPrefill;
    figures.failures = own.failures;
    figures.clientRefusals = own.clientRefusals;
    const bool showLog = std::getenv("SESSION_LOG") != nullptr;
    for (const std::string& line : proxy.logMessages()) {
        if (showLog && line.starts_with("[compress] "))
            std::fprintf(stderr, "%s | %s | %s\n", std::string(formatName(format)).c_str(), setting.name.c_str(),
                         line.c_str());
        // Resets and compactions are known only from the proxy's log wording, and the whole log is
        // searched, whether or not it is shown. If these phrases change there, the columns read
        // zero.
        figures.resets += line.find("resetting") != std::string::npos ? 1 : 0;
        figures.compactions += line.find(": compacting (") != std::string::npos ? 1 : 0;
    }
    // Only the first run prints the session line and the table heading, so all later rows join one
    // table. The size of the last request is measured in the chat format, whichever format this
    // run uses.
    if (run == 0) {
        std::printf("Session: %zu requests, %zu messages, %zu tool calls (%zu identical re-reads), client's last "
                    "request ~%zu est. tokens\n\n",
                    session.requestEnds().size(), session.messages().size(), session.toolCalls(),
                    session.repeatedCalls(),
                    bench::promptOf(session.body(session.requestEnds().size() - 1), ApiFormat::ChatCompletions).size() / 4);
        std::printf("| format | setting | tokens forwarded (client's) | fewer | prefill work (client's) | vs client's | "
                    "summaries | summary input (new) | summary output | compactions | lists rewritten | refusals (to the client) | "
                    "failures | resets |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    }
    // Forwarding 600 tokens where the client sent 1000 gives 40 % fewer; the figure turns negative
    // if more are forwarded. Summary input is not part of it.
    const double fewer = 100.0 * (1.0 - double(figures.forwardedTokens) / double(figures.clientTokens));
    // Summaries cost prefill too, so it is added: 300 for the conversation and 100 for summaries
    // against the client's 500 give 0.80.
    const double work = double(figures.prefill + figures.summaryPrefill) / double(figures.clientPrefill);
    std::printf("| %s | %s | %lld (%lld) | %.1f %% | %lld (%lld) | %.2f× | %lld | %lld (%lld) | %lld | %lld | %lld | %lld (%lld) | "
                "%lld | %lld |\n",
                std::string(formatName(format)).c_str(), setting.name.c_str(), (long long)figures.forwardedTokens, (long long)figures.clientTokens, fewer,
                (long long)(figures.prefill + figures.summaryPrefill), (long long)figures.clientPrefill, work,
                (long long)figures.summaries, (long long)figures.summaryInput, (long long)figures.summaryPrefill,
                (long long)figures.summaryOutput, (long long)figures.compactions, (long long)figures.rewrites,
                (long long)figures.refusals, (long long)figures.clientRefusals, (long long)figures.failures,
                (long long)figures.resets);
    std::fflush(stdout);
    return figures;
}

// A null text gives an empty list and empty items are skipped, so 500,,2000 reads as two numbers.
// An item that does not begin with a number makes std::stoll throw.
std::vector<std::int64_t> numbers(const char* text) {
    std::vector<std::int64_t> out;
    std::stringstream in(text ? text : "");
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(std::stoll(item));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : ZEMTRA_SOURCE_DIR;
    std::vector<Setting> settings;
    const std::vector<std::int64_t> growths = numbers(std::getenv("SESSION_GROWTH"));
    // Without SESSION_GROWTH four fixed settings run, and the threshold, refresh, rewrite and
    // reach variables are not read.
    if (growths.empty()) {
        settings = {{"described defaults", false, 50000},
                    {"stablePrefix", true, 50000},
                    {"described, threshold 20000", false, 20000},
                    {"stablePrefix, threshold 20000", true, 20000}};
    } else {
        const char* threshold = std::getenv("SESSION_THRESHOLD");
        const std::int64_t t = threshold ? std::stoll(threshold) : 50000;
        std::vector<std::int64_t> refreshes = numbers(std::getenv("SESSION_REFRESH"));
        if (refreshes.empty()) refreshes.push_back(0);
        std::vector<std::int64_t> rewrites = numbers(std::getenv("SESSION_REWRITE"));
        if (rewrites.empty()) rewrites.push_back(0);
        std::vector<std::int64_t> reaches = numbers(std::getenv("SESSION_REACH"));
        if (reaches.empty()) reaches.push_back(0);
        // Every combination becomes a setting: two growths, two refreshes and two rewrites with no
        // reach given make 8, each replayed once per format.
        for (const std::int64_t g : growths) {
            for (const std::int64_t r : refreshes) {
                for (const std::int64_t w : rewrites) {
                    for (const std::int64_t a : reaches) {
                        settings.push_back({"stablePrefix, threshold " + std::to_string(t) + ", growth " +
                                                std::to_string(g) +
                                                (r > 0 ? ", refresh " + std::to_string(r) : std::string()) +
                                                (w > 0 ? ", rewrite " + std::to_string(w) + " %" : std::string()) +
                                                (a > 0 ? ", reach " + std::to_string(a) + " %" : std::string()),
                                            true, t, g, r, w, a});
                    }
                }
            }
        }
    }
    std::vector<ApiFormat> formats;
    const char* formatList = std::getenv("SESSION_FORMATS");
    const std::string wanted = formatList ? formatList : "chat,responses,messages";
    for (const ApiFormat format : {ApiFormat::ChatCompletions, ApiFormat::Responses, ApiFormat::Messages}) {
        // A substring match, so the order of runs follows the loop above and not the variable, and
        // unknown names are ignored.
        if (wanted.find(formatName(format)) != std::string::npos) formats.push_back(format);
    }
    int run = 0;
    for (const ApiFormat format : formats) {
        for (const Setting& setting : settings) replay(setting, format, root, run++);
    }
    return 0;
}
