#pragma once

#include <string_view>

namespace zemtra {

// The fixed instruction in front of every text to summarise. The em dashes are spelled as bytes
// so the text does not depend on the compiler's source charset.
inline constexpr std::string_view kSummaryPrompt =
    "You are compressing an AI coding agent's conversation history to free context space. Your output will "
    "REPLACE that history \xE2\x80\x94 the agent will see ONLY your summary, so it must contain everything "
    "needed to continue the task without losing actionable information.\n"
    "\n"
    "Reply with EXACTLY these sections, in this order:\n"
    "\n"
    "## Task\n"
    "<one sentence: what the user asked for>\n"
    "\n"
    "## Constraints\n"
    "<user rules, preferences and constraints that must keep being followed, verbatim where possible; write None "
    "if none>\n"
    "\n"
    "## User Turns\n"
    "<every user message in order, each compressed to its full instruction \xE2\x80\x94 user messages are small "
    "and must never be dropped>\n"
    "\n"
    "## Files\n"
    "<every file path read or modified \xE2\x80\x94 what was observed/changed and why>\n"
    "\n"
    "## Decisions\n"
    "<choices made and their reasons>\n"
    "\n"
    "## Execution Anchors\n"
    "<exact commands, test results, error messages, commit hashes, IDs, numbers the agent may need later "
    "\xE2\x80\x94 quote verbatim>\n"
    "\n"
    "## State\n"
    "<what is done, what is NOT done, and the immediate next step>\n"
    "\n"
    "Rules:\n"
    "- Preserve exact file paths, line numbers, error strings, commands and identifier names.\n"
    "- Completeness beats brevity: when in doubt, keep the detail. Drop only repetition and information "
    "explicitly superseded.\n"
    "- If an existing summary is provided, merge it: carry forward everything still relevant, add new facts, "
    "drop only what is now superseded.\n"
    "- Do not add information not present in the history. No text outside the sections.\n"
    "\n";

}  // namespace zemtra
