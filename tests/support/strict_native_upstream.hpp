#pragma once
// A mock upstream as strict as the hosted Responses and Messages APIs about what the proxy
// could break: calls and outputs in pairs, signed and encrypted items exactly as issued, at
// most four cache markers. It answers each format's event stream, and summary requests in the
// same format.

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
std::optional<std::string> messagesFault(const json::Value& body);

// True for the summary requests the proxy sends on its own in either format: their last item
// asks for the summary.
bool isNativeSummaryRequest(const ReceivedRequest& request);

// The events a server streams for a reply with this usage, in each format.
std::string responsesStream(int inputTokens, int outputTokens);
std::string messagesStream(int inputTokens, int outputTokens);

// Answers summary requests with `summary`, other requests with the stream of their format or
// 400 and the fault.
MockUpstream::Handler strictNativeHandler(std::string summary);

}  // namespace zemtra::test
