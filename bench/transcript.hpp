#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zemtra::bench {

// The body of a chat-completion request from a coding agent deep into a session, as the
// client writes it (its member order, compact, UTF-8 unescaped): a ~2 KB system prompt,
// user turns, assistant turns with reasoning and tool calls, and tool outputs (source
// files, build logs, tracebacks, directory listings, search hits), some of them answers
// to repeated identical calls. Turns are added until the body reaches `targetBytes`, so it
// ends up at most one turn (a few KB) larger.
//
// The same arguments give the same bytes on every run and machine. `conversation` goes
// into the first user message and nowhere else: bodies with tags of equal length are
// different conversations to the summary stage, yet hold the same turns and are of
// the same size.
std::string agentTranscript(std::size_t targetBytes, std::string_view conversation = "main");

}  // namespace zemtra::bench
