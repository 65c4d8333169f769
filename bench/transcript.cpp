/*
 * Builds a streaming chat request of a coding agent as one JSON text that reaches a wanted size.
 * agentTranscript writes the system prompt and the task, then lets a Conversation append steps
 * until the body is large enough, and closes it with the tool list and sampling settings. A step
 * draws tool calls first and then makes their outputs with the text generators above the class.
 * Files, listings and searches are seeded by a hash of their subject, so asking again gives the
 * same text, while builds, test runs and crashes draw from the conversation's own generator. The
 * order of draws therefore decides the text: an added, removed or moved draw changes what follows
 * it.
 */
#include "transcript.hpp"

#include "rng.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <set>
#include <vector>

namespace zemtra::bench {

namespace {

// Gives the seed for text that must depend on its subject alone. It is written out here because
// the result of std::hash may differ between standard libraries, and the generated files would
// differ with it.
std::uint64_t hashText(std::string_view text) {
    std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
    // The loop variable is unsigned so that bytes of 0x80 and above mix in as 128 to 255 where
    // plain char is signed too. The multiplication wraps modulo 2^64, which is well defined for
    // unsigned values.
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

// A JSON string as a JavaScript client writes it: quotes, backslashes and control
// characters escaped, everything else (UTF-8, <, >, &) as is.
void appendJson(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be -61 where char is signed, pass the
        // test below for control characters and be escaped; as 195 it is copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJson(out, text);
    return out;
}

// Source files are <dir>/<word><suffix>: 6 x 24 of them.
constexpr std::array<std::string_view, 6> kSourceDirs = {"src/net", "src/http", "src/core",
                                                         "src/util", "tests",    "tools"};
// Wider than the source directories above, as a listing needs no files behind it: dirListing uses
// the name only as a seed.
constexpr std::array<std::string_view, 8> kListedDirs = {".", "src", "src/net", "src/http", "src/core",
                                                         "src/util", "tests", "build"};

// File names, identifiers and test names are made of these. freshCall also puts them into JSON
// arguments without escaping, so a word must hold no quote, backslash or control character.
constexpr std::array<std::string_view, 24> kWords = {
    "buffer", "session", "request", "reply",  "config", "cache",  "index",   "limit",
    "offset", "header",  "stream",  "parser", "token",  "queue",  "worker",  "socket",
    "timeout", "handler", "entry",  "result", "chunk",  "state",  "pending", "budget"};

constexpr std::array<std::string_view, 9> kTypes = {
    "std::string", "std::size_t", "int", "bool", "std::vector<Entry>", "std::string_view",
    "std::uint64_t", "Error", "std::map<std::string, int>"};

// Used as reasoning and as code comments. codeLine places one behind // or #, so a sentence must
// stay on one line. The quotes and the non-ASCII letters exercise the escaping and make the byte
// count differ from the character count.
constexpr std::array<std::string_view, 12> kSentences = {
    "The failure comes from the parser treating an empty chunk as the end of the body.",
    "I need to check how `Session::close` interacts with the pending queue before changing it.",
    "The test expects the header names to keep their original case, so lower-casing them on read is wrong.",
    "Reading the build log, the first real error is the missing include; the rest cascade from it.",
    "The cache keys on the raw path, which is why `/a//b` and `/a/b` miss each other.",
    "Before editing, let me confirm the timeout is in milliseconds everywhere — the config says seconds.",
    "That fixes the compile error but the semantics of `reserve` vs `resize` differ here: size() must stay 0.",
    "The traceback shows the generator reads the tables file with the platform encoding; it should pass encoding=\"utf-8\".",
    "Three call sites build the same header map; a helper would keep them consistent, but keep the change small for now.",
    "The listener test is flaky because it binds port 0 and then reads the port before listen() returns.",
    "Größe and naïve paths in the fixtures break the byte-length assertion; the test must count bytes, not characters.",
    "Exit status 0 from ctest but one test was skipped; the skip condition checks an env var CI does not set."};

constexpr std::array<std::string_view, 8> kAssistantNotes = {
    "Let me look at the parser first.",
    "I'll rebuild to see whether the error is gone.",
    "Checking the directory layout before adding the new file.",
    "Let me search for other callers of this function.",
    "Running the tests now.",
    "I'll apply the fix to the chunked decoder.",
    "The build passes; now the failing test.",
    "Let me re-read the file after the edit to confirm it looks right."};

constexpr std::array<std::string_view, 8> kUserFollowUps = {
    "Also make sure the existing tests still pass, and don't touch the public headers.",
    "That looks wrong — the timeout must stay configurable. Please revert that part.",
    "Good. Now add a test for the empty-chunk case.",
    "Can you also check the Windows build? CI failed on MSVC with C4267 warnings.",
    "Please keep the commit small; the refactor of the cache can wait.",
    "Run the full test suite with sanitizers before you say it's done.",
    "The benchmark got 10% slower after your change to the header map. Why?",
    "Fine, continue. Remember the coding style: no exceptions across module boundaries."};

// The same in each transcript, so bodies for different conversation tags share this long
// beginning. Its line breaks are real ones here and are escaped when it is written as a message.
constexpr std::string_view kSystemPrompt =
    "You are an autonomous coding agent working inside the user's repository. You can read and edit files, "
    "run shell commands and search the code base through the tools provided. Work in small, verifiable "
    "steps: read the relevant code before changing it, make one change at a time, and rebuild and run the "
    "tests after every change that could affect them.\n\n"
    "# Rules\n"
    "- Never invent file contents: read a file before you edit it, and quote exact lines when you refer to "
    "them.\n"
    "- Prefer minimal, focused diffs. Do not reformat code you are not changing. Keep the existing style "
    "(4-space indent, braces on the same line, `snake_case` files, `CamelCase` types).\n"
    "- Do not modify files under third_party/ or generated files (*.pb.cc, *_tables.inc).\n"
    "- When a command fails, read the whole error output before acting. Fix the first error first; later "
    "errors are often consequences of it.\n"
    "- Commands run with a 10 minute time-out in a sandbox without network access. Long-running servers "
    "must be started in the background and stopped afterwards.\n"
    "- Do not commit, push, or change branches unless the user asks you to.\n"
    "- If the task is ambiguous, state your assumption in one sentence and continue; ask only when a wrong "
    "guess would be costly to undo.\n\n"
    "# Tools\n"
    "read_file(path, offset?, limit?) returns the file with line numbers. edit_file(path, old, new) replaces "
    "exactly one occurrence of old by new. run_command(command, timeout?) runs a shell command and returns "
    "its combined output and exit code. list_dir(path) lists a directory. grep(pattern, path?) searches "
    "with ripgrep syntax. write_file(path, content) creates or overwrites a file.\n\n"
    "# Environment\n"
    "Working directory: /home/dev/project\nOS: Linux 6.1 x86_64, GCC 12.2, CMake 3.25, Python 3.11, "
    "Ninja 1.11\nBuild directory: build/ (configured with -DCMAKE_BUILD_TYPE=Debug -DENABLE_TESTS=ON)\n"
    "Date: 2024-03-03\n\n"
    "# Output\n"
    "Be concise. When you are done, summarise what you changed, which files you touched and how you "
    "verified it (commands and their results). If something is left undone, say what and why. Use "
    "Markdown for code blocks and file paths; never paste whole files back to the user unless asked.\n";

// Goes into the body as it stands, so it must be a valid JSON array by itself. The names have to
// agree with those freshCall gives its calls.
constexpr std::string_view kTools =
    R"([{"type":"function","function":{"name":"read_file","description":"Read a text file from the repository. Returns numbered lines.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the repository root"},"offset":{"type":"integer","description":"First line, 1-based"},"limit":{"type":"integer","description":"Maximum number of lines"}},"required":["path"]}}},)"
    R"({"type":"function","function":{"name":"edit_file","description":"Replace exactly one occurrence of a text in a file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string","description":"Text to replace, must occur exactly once"},"new":{"type":"string","description":"Replacement text"}},"required":["path","old","new"]}}},)"
    R"({"type":"function","function":{"name":"run_command","description":"Run a shell command in the working directory and return its output and exit code.","parameters":{"type":"object","properties":{"command":{"type":"string"},"timeout":{"type":"integer","description":"Seconds, default 600"}},"required":["command"]}}},)"
    R"({"type":"function","function":{"name":"list_dir","description":"List the entries of a directory.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
    R"({"type":"function","function":{"name":"grep","description":"Search files with a regular expression (ripgrep syntax).","parameters":{"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]}}},)"
    R"({"type":"function","function":{"name":"write_file","description":"Create or overwrite a file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]}}}])";

// ------------------------------------------------------------------ tool outputs

// Appends the pieces in order. A braced list is evaluated left to right, so random draws
// written inside it happen in the order they are written, whatever the compiler.
void put(std::string& out, std::initializer_list<std::string_view> pieces) {
    // The pieces are only views. Temporaries such as the result of num() live until the whole call
    // to put ends, so they may be written directly in the list; a piece must not point into out,
    // which can reallocate while it grows.
    for (std::string_view piece : pieces) out += piece;
}

std::string num(std::size_t n) { return std::to_string(n); }

// The directory decides the suffix: tools/cache.py, tests/cache_test.cpp, or src/net/cache.cpp and
// .hpp. Only the last case makes a third draw, so the number of draws depends on the directory.
std::string anyPath(Rng& rng) {
    const std::string_view dir = rng.pick(kSourceDirs);
    const std::string_view word = rng.pick(kWords);
    const std::string_view suffix = dir == "tools" ? ".py" : dir == "tests" ? "_test.cpp" : rng.percent(60) ? ".cpp" : ".hpp";
    std::string path;
    put(path, {dir, "/", word, suffix});
    return path;
}

// Picks one of a few line patterns and fills in two words. Both words are drawn before the pattern
// is known, even for patterns that use neither, such as a lone closing brace.
std::string codeLine(Rng& rng, bool python) {
    const std::string_view a = rng.pick(kWords);
    const std::string_view b = rng.pick(kWords);
    // Indents by 0, 4 or 8 spaces. Neighbouring lines are drawn independently, so the result looks
    // like code but does not nest.
    std::string line(4 * rng.below(3), ' ');
    if (python) {
        switch (rng.below(8)) {
        case 0: put(line, {"def ", a, "_", b, "(self, ", b, "):"}); break;
        case 1: put(line, {"if ", a, " is None or len(", b, ") > LIMIT:"}); break;
        case 2: put(line, {"return {\"", a, "\": ", b, ", \"ok\": True}"}); break;
        case 3: put(line, {"# ", rng.pick(kSentences)}); break;
        case 4: put(line, {"for ", a, " in sorted(", b, "s):"}); break;
        case 5: put(line, {"raise ValueError(f\"bad ", a, ": {", b, "!r}\")"}); break;
        case 6: put(line, {"with open(path, encoding=\"utf-8\") as f:"}); break;
        default: put(line, {a, " = self._", b, ".get(key, 0) + 1"}); break;
        }
        return line;
    }
    switch (rng.below(10)) {
    case 0:
        // An include starts at the left margin, so the indentation drawn above is dropped.
        line.clear();
        put(line, {"#include <", rng.percent(50) ? "vector" : "string_view", ">"});
        break;
    case 1: put(line, {"if (", a, "_.size() > ", b, " && !closed_) {"}); break;
    case 2: put(line, {"return Error(\"", a, " failed: \" + std::to_string(", b, "));"}); break;
    case 3: put(line, {"for (std::size_t i = 0; i < ", a, "s.size(); ++i) {"}); break;
    case 4: put(line, {"// ", rng.pick(kSentences)}); break;
    case 5: put(line, {rng.pick(kTypes), " ", a, "_", b, ";"}); break;
    case 6: put(line, {"auto& ", a, " = state->", b, "s[index & mask];"}); break;
    case 7: put(line, {"}"}); break;
    case 8: put(line, {"static_assert(sizeof(", rng.pick(kTypes), ") <= 64, \"fits a line\");"}); break;
    default: put(line, {a, "->", b, "(std::move(entry), deadline_ - now);"}); break;
    }
    return line;
}

// A file as the read_file tool shows it (numbered lines); a path always reads the same.
std::string sourceFile(std::string_view path) {
    // A generator of its own, so reading a file takes no draws from the conversation. The text
    // also stays the same after an edit_file call on that path, since no file is stored anywhere.
    Rng rng(hashText(path));
    const bool python = path.ends_with(".py") || path.ends_with(".sh");
    // About three files in ten are large. The loop adds whole lines until the target is reached,
    // so a file ends with a line break and exceeds its target by less than one line.
    const std::size_t target = rng.percent(30) ? rng.between(7000, 20000) : rng.between(1200, 6000);
    std::string out;
    for (std::size_t n = 1; out.size() < target; ++n) {
        const std::string number = num(n);
        // Right-aligns the line number in six columns: 42 has two digits and gets four spaces. The
        // min keeps the unsigned subtraction from wrapping for a number longer than six digits.
        out.append(6 - std::min<std::size_t>(6, number.size()), ' ');
        put(out, {number, "\t", codeLine(rng, python), "\n"});
    }
    return out;
}

// Writes the compile steps with occasional warnings, then either the link lines and exit code 0 or
// one compile error and exit code 1.
std::string buildLog(Rng& rng, bool failed) {
    std::string out;
    const std::size_t objects = rng.between(20, 120);
    for (std::size_t i = 1; i <= objects; ++i) {
        const std::string path = anyPath(rng);
        // Dividing by objects + 1 keeps the progress below 100, which is left for the link step:
        // with 49 objects the last one shows 49 * 100 / 50 = 98. The object name drops the first
        // path component, so src/net/cache.cpp becomes net/cache.cpp.
        put(out, {"[", num(i * 100 / (objects + 1)), "%] Building CXX object src/CMakeFiles/core.dir/",
                  path.substr(path.find('/') + 1), ".o\n"});
        if (rng.percent(6)) {
            put(out, {path, ":", num(rng.between(10, 900)), ":", num(rng.between(1, 60)),
                      ": warning: comparison of integer expressions of different signedness: 'int' and "
                      "'std::size_t' [-Wsign-compare]\n"});
        }
    }
    if (!failed) {
        out += "[100%] Linking CXX executable app\n[100%] Built target app\n[exit code: 0]\n";
        return out;
    }
    // Path and line are drawn once and kept, because both errors and the quoted source line must
    // point to the same place.
    const std::string path = anyPath(rng);
    const std::string line = num(rng.between(10, 900));
    put(out, {"FAILED: src/CMakeFiles/core.dir/", path, ".o\n", path, ":", line,
              ":17: error: 'class Session' has no member named '", rng.pick(kWords), "_'\n  ", line,
              " |     state->", rng.pick(kWords), "_.push_back(std::move(entry));\n      |            ^~~~~~~\n",
              path, ":", line, ":22: error: no matching function for call to 'Cache::find(const std::string_view&)'\n",
              "compilation terminated.\nninja: build stopped: subcommand failed.\n[exit code: 1]\n"});
    return out;
}

// Imitates a ctest run: a start and a result line per test, details after a failure and a summary
// that agrees with the failures counted on the way.
std::string testRun(Rng& rng) {
    std::string out = "Test project /home/dev/project/build\n";
    const std::size_t tests = rng.between(8, 40);
    std::size_t failed = 0;
    for (std::size_t i = 1; i <= tests; ++i) {
        const bool ok = !rng.percent(8);
        failed += ok ? 0 : 1;
        const std::string name = std::string(rng.pick(kWords)) + "_test";
        // Dots fill the name up to 30 columns, so cache_test with its 10 characters gets 20. The
        // min with 29 leaves at least one dot and prevents an unsigned wrap. Draws from 10 to 99
        // keep two decimals in the time.
        put(out, {"      Start ", num(i), ": ", name, "\n", num(i), "/", num(tests), " Test #", num(i), ": ", name,
                  std::string(30 - std::min<std::size_t>(29, name.size()), '.'),
                  ok ? "   Passed    0." : "***Failed    1.", num(rng.between(10, 99)), " sec\n"});
        if (!ok) {
            put(out, {"tests/", name, ".cpp:", num(rng.between(20, 400)),
                      ": Failure\nExpected equality of these values:\n  reply.size()\n    Which is: 0\n  17\n"});
        }
    }
    // Integer division rounds down, so one failure in 40 tests gives 3900 / 40 = 97. A run has
    // several tests at least, so the divisor is not zero.
    put(out, {"\n", num((tests - failed) * 100 / tests), "% tests passed, ", num(failed), " tests failed out of ",
              num(tests), "\n"});
    return out;
}

std::string traceback(Rng& rng) {
    std::string out = "Traceback (most recent call last):\n";
    const std::size_t frames = rng.between(3, 12);
    for (std::size_t i = 0; i < frames; ++i) {
        // The frame's file is chosen between two fixed paths, and its source line comes from the
        // Python patterns of codeLine.
        put(out, {"  File \"/home/dev/project/",
                  rng.percent(50) ? "tools/gen_tables.py" : "/usr/lib/python3.11/json/decoder.py", "\", line ",
                  num(rng.between(10, 400)), ", in ", rng.pick(kWords), "\n    ", codeLine(rng, true), "\n"});
    }
    put(out, {"json.decoder.JSONDecodeError: Expecting value: line 1 column ", num(rng.between(1, 80)), " (char ",
              num(rng.between(0, 4000)), ")\n[exit code: 1]\n"});
    return out;
}

std::string crashLog(Rng& rng) {
    std::string out = "terminate called after throwing an instance of 'std::out_of_range'\n"
                      "  what():  vector::_M_range_check: __n (which is 17) >= this->size() (which is 17)\n"
                      "Program received signal SIGABRT, Aborted.\n";
    const std::size_t frames = rng.between(6, 20);
    for (std::size_t i = 0; i < frames; ++i) {
        // Five decimal digits complete the address to 16 hex digits after 0x, so the column keeps
        // its width.
        put(out, {"#", num(i), "  0x00007ffff7a", num(rng.between(10000, 99999)), " in ", rng.pick(kWords), "::",
                  rng.pick(kWords), "() at ", anyPath(rng), ":", num(rng.between(10, 900)), "\n"});
    }
    return out;
}

// `ls -la` of a directory; a directory lists the same every time.
std::string dirListing(std::string_view dir) {
    Rng rng(hashText(dir));
    std::string out;
    put(out, {"total ", num(rng.between(16, 400)), "\n"});
    const std::size_t entries = rng.between(6, 40);
    for (std::size_t i = 0; i < entries; ++i) {
        const bool isDir = rng.percent(20);
        // A directory has the fixed size 4096 and no suffix, so it takes fewer draws than a file.
        // The names are drawn here and are not matched with the paths anyPath makes.
        put(out, {isDir ? "drwxr-xr-x  2" : "-rw-r--r--  1", " dev dev ", num(isDir ? 4096 : rng.between(120, 60000)),
                  " Mar  3 10:", num(rng.between(10, 59)), " ", rng.pick(kWords),
                  isDir ? "" : (rng.percent(50) ? ".cpp" : ".hpp"), "\n"});
    }
    return out;
}

// A search gives the same hits every time it is run.
std::string grepHits(std::string_view pattern) {
    // The pattern serves as the seed and is not matched against anything; the hits are drawn paths
    // and code lines.
    Rng rng(hashText(pattern));
    std::string out;
    const std::size_t hits = rng.between(0, 50);
    for (std::size_t i = 0; i < hits; ++i) {
        put(out, {anyPath(rng), ":", num(rng.between(1, 900)), ":", codeLine(rng, false), "\n"});
    }
    // Zero hits is a possible draw, and this line keeps the tool output from being empty then.
    if (hits == 0) put(out, {"No matches for ", pattern, "\n"});
    return out;
}

std::string reasoning(Rng& rng) {
    std::string out;
    const std::size_t sentences = rng.between(2, 12);
    for (std::size_t i = 0; i < sentences; ++i) {
        // The separator comes before a sentence, except the first, so the text has no trailing
        // space. About one in four starts a new paragraph.
        if (i > 0) out += rng.percent(25) ? "\n\n" : " ";
        out += rng.pick(kSentences);
    }
    return out;
}

// ------------------------------------------------------------------ the conversation

// The first `limit` lines from line `offset` on (1-based), as read_file returns a range.
std::string lineRange(const std::string& text, std::size_t offset, std::size_t limit) {
    std::size_t begin = 0;
    // The text must end with a line break, as sourceFile's does: a failed find would give npos,
    // and adding 1 would send the position back to 0. For "a\nb\nc\n", offset 2 moves begin from 0
    // to 2, and a limit of 1 then moves end to 4, which returns "b\n".
    for (std::size_t line = 1; line < offset && begin < text.size(); ++line) begin = text.find('\n', begin) + 1;
    std::size_t end = begin;
    for (std::size_t n = 0; n < limit && end < text.size(); ++n) end = text.find('\n', end) + 1;
    // A short file may end before the requested offset, which goes up to 351 here. The reader then
    // gets a message in place of an empty output.
    return begin < text.size() ? text.substr(begin, end - begin) : std::string("(no lines in range)\n");
}

// Finer than the tool names the request shows: Build, Test, Script and Crash all appear as
// run_command. The kind decides which generator output() uses.
enum class Tool { Read, List, Grep, Build, Test, Script, Crash, Edit };

// One tool call, kept both for writing the request and for making its output, and copied whole
// when the agent repeats it.
struct Call {
    Tool tool;
    std::string name;
    std::string arguments;  // a JSON text, as the model wrote it
    std::string subject;    // what it works on: a path, a directory, a pattern
    // First line of a read, counted from 1; it has no meaning while limit is 0.
    std::size_t offset = 0;
    // For a read, the number of lines, with 0 for the whole file. For an edit, the number of lines
    // replaced, which the output reports.
    std::size_t limit = 0;
};

// Holds the random stream and the recent calls from which step() continues the message list. What
// it writes does not depend on the target size, so a larger transcript with the same tag begins
// with the messages of a smaller one.
class Conversation {
public:
    // One fixed seed: conversations told apart by their tag alone hold the same turns.
    Conversation() : rng_(0x5EED0F7A5C817ULL) {}

    // Appends one step: now and then a user turn, then an assistant turn with one or two
    // tool calls, then their outputs.
    void step(std::string& messages) {
        // The first step follows the task, which is already a user message, so no second one is
        // put behind it.
        if (steps_ > 0 && rng_.percent(7)) addMessage(messages, "user", rng_.pick(kUserFollowUps));
        ++steps_;

        std::vector<std::pair<Call, bool>> calls;  // the call, and whether it repeats an earlier one
        calls.push_back(nextCall());
        // The second call can repeat the first, because a fresh call is remembered before this
        // draw.
        if (rng_.percent(20)) calls.push_back(nextCall());

        // The comma comes first, since the system message is already in the list; the other
        // messages are appended the same way.
        messages += R"(,{"role":"assistant","content":)";
        // An assistant turn that only calls tools may have null as its content, written bare as a
        // JSON null and not as a string.
        messages += rng_.percent(50) ? std::string("null") : jsonString(rng_.pick(kAssistantNotes));
        if (rng_.percent(60)) {
            messages += R"(,"reasoning_content":)";
            appendJson(messages, reasoning(rng_));
        }
        messages += R"(,"tool_calls":[)";
        // Kept until the outputs are written, because a tool message names the call it answers by
        // this id.
        std::vector<std::string> ids;
        for (const auto& [call, repeated] : calls) {
            ids.push_back(callId());
            if (ids.size() > 1) messages += ',';
            // The arguments are themselves JSON, carried as a string, so they are escaped once
            // more here. Id and name go in unescaped, being plain letters, digits and underscores.
            put(messages, {R"({"id":")", ids.back(), R"(","type":"function","function":{"name":")", call.name,
                           R"(","arguments":)", jsonString(call.arguments), "}}"});
        }
        messages += "]}";
        // Outputs follow the finished assistant message in the order of its calls. They are made
        // only now, so their draws come after those for the ids.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            put(messages, {R"(,{"role":"tool","tool_call_id":")", ids[i], R"(","content":)",
                           jsonString(output(calls[i].first, calls[i].second)), "}"});
        }
    }

    // Needs no conversation state, so the task can be added before a Conversation exists. The
    // content is escaped here; the role is not and must be a plain word.
    static void addMessage(std::string& messages, std::string_view role, std::string_view content) {
        put(messages, {R"(,{"role":")", role, R"(","content":)", jsonString(content), "}"});
    }

private:
    // Drawn anew for each call, so a repeated call has the same arguments under a different id.
    std::string callId() {
        static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string id = "call_";
        for (int i = 0; i < 24; ++i) id += kAlnum[rng_.below(kAlnum.size())];
        return id;
    }

    // Agents repeat themselves: they re-read a file, rebuild, rerun the tests, with the very
    // same arguments. Those are the calls the duplicate rule finds.
    std::pair<Call, bool> nextCall() {
        // The empty check comes first, so there is always an entry to pick. A repeat is not stored
        // again, which keeps a call from crowding out the others by being repeated.
        if (!recent_.empty() && rng_.percent(12)) return {recent_[rng_.below(recent_.size())], true};
        Call call = freshCall();
        // Drops the oldest entry before adding one, so the list stays at 20 or fewer. The call is
        // copied into it before it is moved into the result.
        if (recent_.size() == 20) recent_.erase(recent_.begin());
        recent_.push_back(call);
        return {std::move(call), false};
    }

    // Both words are drawn inside the braced list; joined with +, they could be drawn in either
    // order, depending on the compiler.
    std::string twoWords() {
        std::string words;
        put(words, {rng_.pick(kWords), "_", rng_.pick(kWords)});
        return words;
    }

    Call freshCall() {
        // The limits below are cumulative, so a share is the distance to the previous limit: 30 in
        // 100 are reads, 46 - 30 = 16 builds, 8 tests, 6 scripts, 4 crashes, 8 listings, 12
        // searches and the remaining 16 edits.
        const std::size_t roll = rng_.below(100);
        if (roll < 30) {
            Call call{Tool::Read, "read_file", {}, anyPath(rng_)};
            if (rng_.percent(50)) {
                call.offset = 1 + 50 * rng_.below(8);
                call.limit = 200;
                put(call.arguments, {R"({"path":")", call.subject, R"(","offset":)", num(call.offset),
                                     R"(,"limit":200})"});
            } else {
                put(call.arguments, {R"({"path":")", call.subject, R"("})"});
            }
            return call;
        }
        if (roll < 46) {
            if (rng_.percent(35)) {
                return {Tool::Build, "run_command", R"({"command":"cmake --build build -j8","timeout":600})", {}};
            }
            Call call{Tool::Build, "run_command", {}, twoWords() + "_test"};
            put(call.arguments, {R"({"command":"cmake --build build --target )", call.subject, R"( -j8"})"});
            return call;
        }
        if (roll < 54) {
            Call call{Tool::Test, "run_command", {}, twoWords()};
            put(call.arguments, {R"({"command":"ctest --test-dir build -R )", call.subject,
                                 R"( --output-on-failure"})"});
            return call;
        }
        if (roll < 60) {
            Call call{Tool::Script, "run_command", {}, twoWords()};
            put(call.arguments, {R"({"command":"python3 tools/)", call.subject, R"(.py --out build/tables.inc"})"});
            return call;
        }
        if (roll < 64) {
            Call call{Tool::Crash, "run_command", {}, twoWords()};
            put(call.arguments, {R"({"command":"./build/tests/)", call.subject, R"(_test --gtest_brief=1"})"});
            return call;
        }
        if (roll < 72) {
            Call call{Tool::List, "list_dir", {}, std::string(rng_.pick(kListedDirs))};
            put(call.arguments, {R"({"path":")", call.subject, R"("})"});
            return call;
        }
        if (roll < 84) {
            Call call{Tool::Grep, "grep", {}, twoWords()};
            // These endings contain a backslash, which is why the pattern goes through jsonString
            // below while the paths and word pairs of the other calls are inserted directly.
            call.subject += rng_.percent(50) ? R"(_\.(push_back|find))" : R"(_\b)";
            put(call.arguments, {R"({"pattern":)", jsonString(call.subject), R"(,"path":"src"})"});
            return call;
        }
        // An edit carries code in its arguments, which the body then holds escaped twice.
        Call call{Tool::Edit, "edit_file", {}, anyPath(rng_)};
        // Old and new text are drawn independently, line by line, and have the same number of
        // lines.
        std::string before;
        std::string after;
        const std::size_t lines = rng_.between(2, 30);
        for (std::size_t i = 0; i < lines; ++i) {
            put(before, {codeLine(rng_, false), "\n"});
            put(after, {codeLine(rng_, false), "\n"});
        }
        // This is the first escaping; step() does the second. A quote in the code is \" in the
        // arguments and \\\" in the body.
        put(call.arguments, {R"({"path":")", call.subject, R"(","old":)", jsonString(before), R"(,"new":)",
                             jsonString(after), "}"});
        call.limit = lines;
        return call;
    }

    // Reads, listings and searches depend on the subject alone, so a repeat returns identical
    // text. Builds, tests, scripts and crashes draw from the shared stream, so the same command
    // can give another result.
    std::string output(const Call& call, bool repeated) {
        switch (call.tool) {
        case Tool::Read: {
            const std::string file = sourceFile(call.subject);
            return call.limit > 0 ? lineRange(file, call.offset, call.limit) : file;
        }
        case Tool::List: return dirListing(call.subject);
        case Tool::Grep: return grepHits(call.subject);
        case Tool::Build: return buildLog(rng_, rng_.percent(35));
        case Tool::Test: return testRun(rng_);
        case Tool::Script: return traceback(rng_);
        case Tool::Crash: return crashLog(rng_);
        case Tool::Edit: break;
        }
        std::string text;
        // A first edit is reported as done, which means its old text is gone; the same edit sent
        // again therefore reports that the text was not found.
        if (repeated) {
            put(text, {"Error: the text to replace was not found in ", call.subject, "."});
        } else {
            put(text, {"Edited ", call.subject, ": replaced ", num(call.limit), " lines."});
        }
        return text;
    }

    // Shared by the calls, the ids and the outputs that are not seeded by their subject.
    Rng rng_;
    std::size_t steps_ = 0;
    std::vector<Call> recent_;  // the last 20 fresh calls
};

}  // namespace

// Returns a body of at least targetBytes, exceeding it by less than the last step added. A target
// smaller than the fixed parts gives just the system prompt, the task and the closing fields, with
// no steps.
std::string agentTranscript(std::size_t targetBytes, std::string_view conversation) {
    constexpr std::string_view kHead = R"({"model":"qwen","messages":[)";
    // Built before the messages, so that its exact length counts towards the target while steps
    // are added.
    std::string tail;
    put(tail, {R"(],"tools":)", kTools,
               R"(,"tool_choice":"auto","temperature":0.7,"top_p":0.95,"max_tokens":4096,)"
               R"("stream":true,"stream_options":{"include_usage":true}})"});

    std::string messages;
    // The only message written without a leading comma, as it opens the array.
    put(messages, {R"({"role":"system","content":)", jsonString(kSystemPrompt), "}"});
    std::string task;
    // The tag stands at the start of the first user message, so two conversations differ from
    // there on, although their later turns are the same. It is escaped with the task and may hold
    // any characters.
    put(task, {"[", conversation,
               "] The HTTP server drops requests whose chunked body ends with an empty chunk extension "
               "(`0;foo=bar`). Find the cause in src/http/chunked.cpp, fix it, add a regression test and make "
               "sure the whole test suite passes."});
    Conversation::addMessage(messages, "user", task);
    Conversation agent;
    while (kHead.size() + messages.size() + tail.size() < targetBytes) agent.step(messages);

    std::string body;
    // The three lengths are known by now, so the body is allocated once and does not grow while it
    // is joined.
    body.reserve(kHead.size() + messages.size() + tail.size());
    put(body, {kHead, messages, tail});
    return body;
}

}  // namespace zemtra::bench
