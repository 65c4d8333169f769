#pragma once
// The text of a chat-completion reply, as the summarizer and the test message read it.

#include <cstddef>
#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

struct ChatReply {
    std::size_t choices = 0;
    // The first choice's content without white space at its ends; its reasoning_content when
    // the content is empty, as reasoning models put everything there under some servers.
    std::string text;
};

// Reads {"choices": [{"message": {"content": ..., "reasoning_content": ...}}, ...]}. Absent and
// null members read as empty; every choice is checked, so a malformed later one fails the whole.
Error readChatReply(std::string_view body, ChatReply& out);

}  // namespace zemtra
