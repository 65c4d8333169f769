#pragma once
// The steps of the summary stage that both ways of serving a conversation share: where a
// summary may end, asking for one, and the list rebuilt around it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

bool isToolResult(const json::Value& message);
// Count of the leading "system" messages.
std::size_t headLength(std::span<const json::Value> messages);

// Where a summary of the list may end (its sumLen), given older = L - keepLast > 0: before
// the tail the pruning pass protects, and never inside a tool round.
std::int64_t summaryEnd(std::span<const json::Value> messages, std::int64_t older);
// A cached summary fits the list when it ends where a summary may end now: not past `end`,
// and not just before a "tool" message, whose call it would have folded.
bool summaryFits(std::span<const json::Value> messages, std::int64_t sumLen, std::int64_t end);

// Asks for a summary of messages[h, n), or for the cached one refreshed with messages[sumLen,
// n), logging as it goes; `spanTokens` is what the log line reports. With `conversation`, the
// forwarded messages that stand for the first n, the request goes on from them instead of
// quoting them. Asks nothing when `claim` is refused (another copy summarises). On success the
// state holds the summary of the first n messages, counted in Compressions.
bool summariseHistory(SessionState& state, SummaryClaim& claim, std::span<const json::Value> messages, std::int64_t n,
                      std::size_t h, const std::string& tag, const CompressionContext& context,
                      const SummaryTarget& target, std::int64_t spanTokens,
                      std::span<const json::Value> conversation = {});

// Replaces `messages` with head, summary message, the summarised messages that still go
// upstream (list content, with their tool rounds) and the rest. Elements are moved, never
// copied: the caller's list may be many megabytes. Returns where the rest begins in the new
// list.
std::size_t rebuild(json::Array& messages, std::size_t h, const SessionState& state);

void resetSummary(SessionState& state);

// Which messages of the summarised span [h, sumLen) still go upstream after the summary
// message, as rebuild lifts them.
std::vector<bool> liftedFromSummary(std::span<const json::Value> messages, std::size_t h, std::size_t sumLen);

}  // namespace zemtra
