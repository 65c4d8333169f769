// The stage for Responses and Messages requests on many generated conversations and settings:
// whatever it forwards, a strict server accepts whenever it accepts the client's request, with
// no more cache markers, and the bytes outside the list are the client's.

#include "zemtraproxy/compression/native_stage.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/compression/raw_list.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {
namespace {

// Gives the text as a JSON string with its quotes and escapes, ready to be joined into the
// hand-built bodies below.
std::string quoted(const std::string& text) { return json::toCanonical(json::Value(text)); }

// Builds request bodies as JSON text from random draws. Both builders draw from the same rng_, so
// a conversation depends on the seed and on all calls made before it. The tag goes into the user
// texts and the reasoning, but has no influence on the draws.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    // One of a few outputs: short, errored, long, or a repeat of an earlier call's.
    std::string output() {
        switch (pick(4)) {
            case 0: return "ok " + std::to_string(pick(1000));
            case 1: return "Traceback: error: " + std::string(250, 'e');
            case 2: return std::string(7000 + pick(200), 'x');
            default: return "same output";
        }
    }
    // Only f0, f1 and f2 occur, so the same call often comes back within a conversation, at times
    // with the same output as well.
    std::string arguments() { return R"({"path":"f)" + std::to_string(pick(3)) + "\"}"; }

    // One developer message, then one to three turns. A turn is a user message, up to six rounds
    // of tool calls and, in most cases, a closing assistant message. The call counter runs through
    // the whole conversation, which keeps the call ids unique.
    std::string responses(const std::string& tag) {
        std::vector<std::string> items = {R"({"type":"message","role":"developer","content":"Be brief."})"};
        int call = 0;
        // Drawn once per conversation, so its reasoning items are either all signed or all
        // unsigned.
        const bool signs = chance(15);  // else reasoning the server stores
        const int turns = 1 + pick(3);
        for (int t = 0; t < turns; ++t) {
            items.push_back(R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                            quoted(tag + " turn " + std::to_string(t)) + "}]}");
            const int rounds = pick(7);
            for (int r = 0; r < rounds; ++r) {
                if (chance(60)) {
                    // The id takes the number of the round's first call. Each round makes at least
                    // one call, so no two reasoning items share an id.
                    const std::string id = tag + "rs" + std::to_string(call);
                    items.push_back(R"({"type":"reasoning","id":")" + id + R"(","summary":[])" +
                                    (signs ? R"(,"encrypted_content":")" + test::signatureFor(id) + "\"" : "") + "}");
                }
                std::vector<std::string> ids;
                // The number of calls, one to five, is drawn once when the loop starts.
                for (int p = 1 + pick(5); p > 0; --p) {
                    ids.push_back("c" + std::to_string(call++));
                    items.push_back(R"({"type":"function_call","call_id":")" + ids.back() +
                                    R"(","name":"read","arguments":)" + quoted(arguments()) + "}");
                }
                // The outputs follow only after all calls of the round, in the order of the calls,
                // as with parallel tool calls.
                for (const std::string& id : ids)
                    items.push_back(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                                    quoted(output()) + "}");
            }
            if (chance(70))
                items.push_back(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]})");
        }
        return R"({"model":"m","store":false,"tools":[{"type":"function","name":"read"}],"input":)" + list(items) + "}";
    }

    // Thinking is unsigned, except in some conversations.
    std::string messages(const std::string& tag) {
        std::vector<std::string> messages;
        int call = 0;
        // Counts the markers on tool results. The system block always carries one more, so a
        // request holds at most four, the most that the Messages API accepts.
        int markers = 0;
        const bool signs = chance(15);
        const int turns = 1 + pick(3);
        for (int t = 0; t < turns; ++t) {
            // Each turn starts with a user message and every turn but the last ends with an
            // assistant one, so the roles alternate throughout.
            messages.push_back(R"({"role":"user","content":)" + quoted(tag + " turn " + std::to_string(t)) + "}");
            const int rounds = pick(7);
            for (int r = 0; r < rounds; ++r) {
                const std::string thought = tag + "t" + std::to_string(call);
                // Unsigned thinking still has its signature field, but as an empty string. The
                // signature is made from the thought's text, which is unique within the
                // conversation through the call number.
                std::string blocks = R"({"type":"thinking","thinking":")" + thought + R"(","signature":")" +
                                     (signs ? test::signatureFor(thought) : std::string()) + "\"}";
                if (chance(50)) blocks += R"(,{"type":"text","text":"reading"})";
                std::vector<std::string> ids;
                for (int p = 1 + pick(5); p > 0; --p) {
                    ids.push_back("u" + std::to_string(call++));
                    blocks += R"(,{"type":"tool_use","id":")" + ids.back() + R"(","name":"read","input":)" + arguments() + "}";
                }
                messages.push_back(R"({"role":"assistant","content":[)" + blocks + "]}");
                std::string results;
                // Every tool_use of the assistant message gets its result in the one user message
                // that follows, which the API requires.
                for (const std::string& id : ids) {
                    if (!results.empty()) results += ",";
                    const bool marked = markers < 3 && chance(20);
                    markers += marked;
                    const std::string content =
                        chance(50) ? quoted(output()) : R"([{"type":"text","text":)" + quoted(output()) + "}]";
                    results += R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + content +
                               (marked ? R"(,"cache_control":{"type":"ephemeral"})" : "") + "}";
                }
                // The text goes behind the results, as tool results must come first in the
                // message. Its leading comma is valid because a round has at least one result.
                if (chance(20)) results += R"(,{"type":"text","text":"<reminder/>"})";
                messages.push_back(R"({"role":"user","content":[)" + results + "]}");
            }
            // Some conversations stop inside a tool loop.
            if (t + 1 < turns || chance(50))
                messages.push_back(R"({"role":"assistant","content":[{"type":"text","text":"done"}]})");
        }
        return R"({"model":"m","max_tokens":100,"thinking":{"type":"enabled","budget_tokens":50},)"
               R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],"messages":)" +
               list(messages) + "}";
    }

private:
    // Elements are joined as they are, so each must already be valid JSON. No elements give an
    // empty list.
    static std::string list(const std::vector<std::string>& elements) {
        std::string out = "[";
        for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + elements[i];
        return out + "]";
    }
    std::mt19937 rng_;
};

int cacheMarkers(const std::string& body) {
    int count = 0;
    // Moving on by one byte after a match keeps find from returning the same place again.
    for (std::size_t at = 0; (at = body.find("\"cache_control\"", at)) != std::string::npos; ++at) ++count;
    return count;
}

// The middle three values go into the Config; summarizerFails changes only how the test's own
// summarizer answers.
struct Setting {
    const char* name;
    const char* fidelity;
    std::int64_t threshold;
    bool stable;
    bool summarizerFails;
};

TEST(NativeStage, WhatAStrictServerAcceptsStaysAcceptedOnGeneratedConversations) {
    const Setting settings[] = {
        {"high profile, no summary", "high", 50000, false, false},
        {"compact, summary every message", "compact", 1, false, false},
        {"compact, summarizer failing", "compact", 1, false, true},
        {"stable prefix, summaries", "compact", 200, true, false},
    };
    // The summarizer callback below answers without using this URL.
    const UpstreamUrl upstream = UpstreamUrl::parse("http://127.0.0.1:9");
    int changed = 0;
    int summarised = 0;
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        Config config;
        config.Fidelity = setting.fidelity;
        config.CompressThreshold = setting.threshold;
        config.CompressEvery = 1;
        config.StablePrefix = setting.stable;
        // Runs after the setting's own values are in place and before tuningFor reads the config.
        fillDefaults(config);
        const TuningValues tuning = tuningFor(config);
        // Shared by the 120 runs of a setting. The tag, made of the setting's name and the run's
        // number, keeps the conversations apart, so each is new to these sessions.
        Sessions sessions;
        TrafficCounters counters;
        // The same seed for each setting gives all four the same draws, so they meet conversations
        // of the same shape.
        Generator generate(7);
        for (int run = 0; run < 120; ++run) {
            // Even runs are Responses and odd runs are Messages, 60 of each per setting.
            const ApiFormat format = run % 2 ? ApiFormat::Messages : ApiFormat::Responses;
            const std::string tag = std::string(setting.name) + " #" + std::to_string(run);
            const std::string sent = format == ApiFormat::Responses ? generate.responses(tag) : generate.messages(tag);
            SCOPED_TRACE(sent);
            json::Value client;
            // parse returns something that tests true on failure, so false means that the text was
            // parsed.
            ASSERT_FALSE(json::parse(sent, client));
            const auto fault = [&](const json::Value& body) {
                return format == ApiFormat::Responses ? test::responsesFault(body) : test::messagesFault(body);
            };
            // The client's request has to pass first; otherwise a fault in the forwarded one would
            // say nothing about the stage.
            ASSERT_EQ(fault(client), std::nullopt);

            // The stage rewrites body in place, while sent stays as the client's text for the
            // comparisons below.
            std::string body = sent;
            int asked = 0;
            CallbackSummarizer summarizer;
            // The request for a summary is in the client's format too and must pass the same
            // strict check. The checks are EXPECT because ASSERT cannot be used in a lambda that
            // returns a value.
            summarizer.native = [&](const UpstreamUrl&, std::string_view, std::string request,
                                    const SummaryHeaders&, std::stop_token) -> SummaryResult {
                ++asked;
                json::Value parsed;
                EXPECT_FALSE(json::parse(request, parsed));
                EXPECT_EQ(fault(parsed), std::nullopt) << request;
                if (setting.summarizerFails) return {{}, Error("unreachable")};
                return {"the summary", {}};
            };
            const CompressionContext context{tuning, sessions, summarizer, counters};
            // Runs the stage's work on this thread. runUntilFinished returns once the callback has
            // called finish, so body and outcome are settled after it and the captured locals are
            // still alive.
            CallerQueue here;
            ChatOutcome outcome;
            const std::string path = format == ApiFormat::Responses ? "/v1/responses" : "/v1/messages";
            transformNativeAsync(format, body, "POST", path, "", Headers{}, upstream, context, here.executor(), {},
                                 [&](ChatOutcome result) {
                                     outcome = std::move(result);
                                     here.finish();
                                 });
            here.runUntilFinished();

            json::Value forwarded;
            ASSERT_FALSE(json::parse(body, forwarded)) << body;
            EXPECT_EQ(fault(forwarded), std::nullopt) << body;
            // Markers may be lost together with replaced items, but none may be added.
            EXPECT_LE(cacheMarkers(body), cacheMarkers(sent));
            const char* name = format == ApiFormat::Responses ? "input" : "messages";
            const auto before = findRawList(sent, name);
            const auto after = findRawList(body, name);
            ASSERT_TRUE(before && after);
            // The text before the list and the text after it must be the client's byte for byte. A
            // changed list can have another length, so the end is taken from each body's own
            // offsets.
            EXPECT_EQ(body.substr(0, after->list.begin), sent.substr(0, before->list.begin));
            EXPECT_EQ(body.substr(after->list.end), sent.substr(before->list.end));
            // Holds in both directions: a positive count needs the summary's heading in the body,
            // and the heading needs a positive count.
            EXPECT_EQ(outcome.count > 0, body.find("[Zemtra-proxy: earlier conversation (") != std::string::npos);
            if (setting.summarizerFails) {
                EXPECT_EQ(outcome.count, 0);
            }
            // Signed reasoning may be bound to all before it: conversations new to the stage that
            // hold it go as they came.
            if (sent.find(R"("signature":"sig)") != std::string::npos ||
                sent.find(R"("encrypted_content":"sig)") != std::string::npos) {
                // Found by the text and not by the generator's draw: an empty signature does not
                // match, and neither does a conversation meant to be signed that ended up without
                // reasoning.
                EXPECT_EQ(body, sent);
            }
            // Adds 1 for each body that differs from what was sent.
            changed += body != sent;
            summarised += outcome.count > 0;
        }
    }
    // The conversations gave the rules work to do.
    EXPECT_GT(changed, 200);
    // These floors are out of 480 runs. Without them, a stage that forwards every body untouched
    // would pass all the checks above.
    EXPECT_GT(summarised, 60);
}

// A successful command's output, as agents report it, is no errored output in either format;
// a failed one is.
TEST(NativeStage, ZeroExitStatusIsNoErrorInEitherFormat) {
    // The two outputs differ only in the exit code. Both are 358 bytes long, so length alone
    // cannot explain why one is cut and the other is kept.
    const std::string ok = "Process exited with code 0\nWall time: 0.2 seconds\nOutput:\n" + std::string(300, 'o');
    const std::string failed = "Process exited with code 2\nWall time: 0.2 seconds\nOutput:\n" + std::string(300, 'o');
    const std::string erroredSuffix = " \u2026[Zemtra: errored tool output truncated]";
    std::string tail;  // enough later turns to leave both outputs outside the protected tail
    std::string responses = R"({"model":"m","store":false,"input":[{"type":"message","role":"user","content":"go"},)"
                            R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{}"},)"
                            R"({"type":"function_call_output","call_id":"c1","output":)" + quoted(ok) + "},"
                            R"({"type":"function_call","call_id":"c2","name":"shell","arguments":"{\"x\":1}"},)"
                            R"({"type":"function_call_output","call_id":"c2","output":)" + quoted(failed) + "}";
    std::string messages = R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"go"},)"
                           R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","name":"shell","input":{}},)"
                           R"({"type":"tool_use","id":"u2","name":"shell","input":{"x":1}}]},)"
                           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":)" + quoted(ok) +
                           R"(},{"type":"tool_result","tool_use_id":"u2","content":)" + quoted(failed) + "}]}";
    // Adds sixteen messages behind the outputs. Both bodies are still open JSON here; the list and
    // the object are closed after the loop.
    for (int i = 0; i < 8; ++i) {
        responses += R"(,{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]})"
                     R"(,{"type":"message","role":"user","content":"more"})";
        messages += R"(,{"role":"assistant","content":"a"},{"role":"user","content":"more"})";
    }
    responses += "]}";
    messages += "]}";

    Config config;
    // Far above what these few short messages come to, so that no summary takes the place of the
    // outputs the test looks for.
    config.CompressThreshold = 1'000'000;
    fillDefaults(config);
    const TuningValues tuning = tuningFor(config);
    Sessions sessions;
    TrafficCounters counters;
    CallbackSummarizer summarizer;
    const CompressionContext context{tuning, sessions, summarizer, counters};
    const UpstreamUrl upstream = UpstreamUrl::parse("http://127.0.0.1:9");
    struct Case {
        ApiFormat format;
        std::string body;
        const char* path;
    };
    // Each case is a copy, because the stage rewrites its body in place.
    for (Case c : {Case{ApiFormat::Responses, responses, "/v1/responses"},
                   Case{ApiFormat::Messages, messages, "/v1/messages"}}) {
        SCOPED_TRACE(c.path);
        CallerQueue here;
        transformNativeAsync(c.format, c.body, "POST", c.path, "", Headers{}, upstream, context, here.executor(), {},
                             [&](ChatOutcome) { here.finish(); });
        here.runUntilFinished();

        // The search is for the quoted form, since the body holds line breaks as escapes. The
        // quotes at both ends make it match only the complete string.
        EXPECT_NE(c.body.find(quoted(ok)), std::string::npos) << c.body;
        EXPECT_EQ(c.body.find(quoted(failed)), std::string::npos) << c.body;
        // The first 200 bytes stay: 58 of the three heading lines and 142 of the 300 letters,
        // followed by the suffix.
        EXPECT_NE(c.body.find(quoted(failed.substr(0, 200) + erroredSuffix)), std::string::npos) << c.body;
    }
}

}  // namespace
}  // namespace zemtra
