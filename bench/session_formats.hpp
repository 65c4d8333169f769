#pragma once
// The agent session's requests as the other two APIs' clients send them: the same turns as
// Responses items or Messages blocks, so one session measures all three formats.

#include <cstddef>
#include <string>

#include "agent_session.hpp"
#include "zemtraproxy/compression/api_format.hpp"

namespace zemtra::bench {

// The n-th request's body in `format`; reasoning becomes reasoning items with encrypted content
// or thinking blocks, as the strict mock issues them: the thinking with a signature when
// `signedReasoning` says so (each text made unique, so that each signature is), else unsigned.
std::string sessionBody(const AgentSession& session, std::size_t request, ApiFormat format,
                        bool signedReasoning = false);
// A chat request body (messages, tools, model) written in `format` the same way.
std::string formatChatBody(const std::string& chatBody, ApiFormat format, bool signedReasoning = false);

// What a prefix-caching server is given, in order, as canonical JSON: the message list, the
// input items, or the system blocks and the messages.
std::string promptOf(const std::string& body, ApiFormat format);

}  // namespace zemtra::bench
