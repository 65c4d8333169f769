#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zemtra::bench {

// A long tool-using agent session, request by request, built from real text: the files of a
// source tree (read whole or in part, searched, built and tested), with a ~3 KB system
// prompt, tool definitions, parallel calls, identical re-reads, failing builds and tests,
// and reasoning on most assistant turns. The same seed and tree give the same session.
class AgentSession {
public:
    // `sourceRoot` is read for *.cpp and *.hpp files; `tag` goes into the first user message
    // only, so sessions with different tags are different conversations of the same shape.
    static constexpr unsigned long long kDefaultSeed = 0x5E55;
    AgentSession(const std::string& sourceRoot, std::string_view tag, unsigned long long seed = kDefaultSeed);

    // Messages as JSON texts, in order; the client's n-th request sends requestEnds()[n] of them.
    const std::vector<std::string>& messages() const { return messages_; }
    const std::vector<std::size_t>& requestEnds() const { return requestEnds_; }
    std::size_t toolCalls() const { return toolCalls_; }
    std::size_t repeatedCalls() const { return repeatedCalls_; }

    // The request body of the n-th request, as the client writes it.
    std::string body(std::size_t request) const;

private:
    std::vector<std::string> messages_;
    std::vector<std::size_t> requestEnds_;
    std::size_t toolCalls_ = 0;
    std::size_t repeatedCalls_ = 0;
};

}  // namespace zemtra::bench
