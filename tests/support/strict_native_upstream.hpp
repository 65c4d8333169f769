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
    std::optional<std::string> reasoningFault(const json::Value& body, bool responses) const;

    Variant variant_;
    std::string summary_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> bound_;  // signature or encrypted content -> digest of the history before it
    int issued_ = 0;
    int calls_ = 1;
    int refusals_ = 0;
    int served_ = 0;
};

}  // namespace zemtra::test
