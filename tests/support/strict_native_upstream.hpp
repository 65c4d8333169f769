#pragma once
// A mock upstream as strict as the hosted Responses and Messages APIs about what the proxy
// could break: calls and outputs in pairs, signed and encrypted items exactly as issued, at
// most four cache markers. It answers each format's event stream, and summary requests in the
// same format.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/mock_upstream.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::test {

// The signature a server issued for this thinking text or reasoning id; the mock refuses any
// other, as a server refuses a changed one.
std::string signatureFor(std::string_view text);

// What a strict server says about a Responses body, or nothing when it would serve it. With
// thinking on, a Messages body keeps the thinking of every assistant message of the tool loop
// in progress, the one assistant turn that is not over.
std::optional<std::string> responsesFault(const json::Value& body);
// The same for a Messages body.
// `loopKeepsThinking`: with thinking enabled, the final assistant message of a tool loop must start
// with its thinking.
std::optional<std::string> messagesFault(const json::Value& body, bool loopKeepsThinking = true);

// True for the summary requests the proxy sends on its own in either format: their last item
// asks for the summary.
bool isNativeSummaryRequest(const ReceivedRequest& request);

// The events a server streams for a reply with this usage, in each format.
std::string responsesStream(int inputTokens, int outputTokens);
std::string messagesStream(int inputTokens, int outputTokens);

// Answers summary requests with `summary`, other requests with the stream of their format or
// 400 and the fault.
MockUpstream::Handler strictNativeHandler(std::string summary);

// Where signed reasoning was issued: each signature or encrypted content to the digest of the
// history that stood before it (historyDigest).
using ReasoningBindings = std::map<std::string, std::string>;
// The canonical JSON of the messages or items before a reasoning, and of the blocks before it in
// its message, digested.
std::string historyDigest(const json::Array& before, const json::Array& blocksBefore = {});
// The first signed reasoning of the body that `bound` does not hold as issued after the history
// before it now, as the refusal's text (Messages) or the item's id (Responses); an item id the
// server issued without the reasoning it names before it (bound as "item:ID" -> reasoning id).
std::optional<std::string> reasoningFault(const json::Value& body, bool responses, const ReasoningBindings& bound);
// The hosted servers' reply to that fault.
Reply reasoningRefusal(bool responses, const std::string& fault);

// A server that signs its reasoning as the hosted APIs do with preserved reasoning: each thinking
// signature and each encrypted_content it issues is bound to the exact history that stood before
// it in the request it answered (the canonical JSON of the messages or items before it, and of
// the blocks before it in its message), across requests; a request where that history differs,
// or whose reasoning it never issued, is refused with the hosted servers' texts. Otherwise as
// strict as strictNativeHandler. It answers in JSON: reasoning, then `calls` calls of a tool, or
// a text when `calls` is 0.
class SigningNativeUpstream {
public:
    enum class Variant {
        // Thinking "enabled": the last assistant message of a tool loop must start with thinking.
        LoopKeepsThinking,
        // Adaptive thinking: assistant messages without thinking are taken.
        Adaptive,
    };
    explicit SigningNativeUpstream(Variant variant, std::string summary = "S")
        : variant_(variant), summary_(std::move(summary)) {}

    MockUpstream::Handler handler();
    // Calls in the next replies; 0 answers in text.
    void setCalls(int calls);
    // Requests refused for their reasoning, and requests served.
    int reasoningRefusals() const;
    int served() const;

private:
    Reply answer(const ReceivedRequest& request);

    Variant variant_;
    std::string summary_;
    mutable std::mutex mu_;
    ReasoningBindings bound_;
    int issued_ = 0;
    int calls_ = 1;
    int refusals_ = 0;
    int served_ = 0;
};

}  // namespace zemtra::test
