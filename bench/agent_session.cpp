#include "agent_session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rng.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::bench {

namespace {

struct SourceFile {
    std::string path;  // relative to the tree
    std::vector<std::string> lines;
};

std::vector<SourceFile> readTree(const std::string& root) {
    std::vector<SourceFile> files;
    for (const char* folder : {"internal", "tests", "gui", "headless"}) {
        const std::filesystem::path dir = std::filesystem::path(root) / folder;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            SourceFile file{std::filesystem::relative(entry.path(), root).generic_string(), {}};
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) file.lines.push_back(line);
            if (!file.lines.empty()) files.push_back(std::move(file));
        }
    }
    if (files.size() < 20) throw std::runtime_error("too few C++ sources under " + root + " to build a session from");
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return files;
}

// Lines from..to (1-based, inclusive) as a read tool shows them: numbered, tab, text.
std::string numbered(const SourceFile& file, std::size_t from, std::size_t to) {
    std::string out;
    to = std::min(to, file.lines.size());
    for (std::size_t n = from; n <= to; ++n) {
        const std::string number = std::to_string(n);
        out.append(6 - std::min<std::size_t>(6, number.size()), ' ');
        out += number;
        out += '\t';
        out += file.lines[n - 1];
        out += '\n';
    }
    return out;
}

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first);
}

json::Value message(std::string role, std::string content) {
    json::Object m;
    m.set("role", std::move(role));
    m.set("content", std::move(content));
    return m;
}

constexpr std::string_view kSystemPrompt =
    "You are a coding agent working in the user's C++ repository. You read and edit files, run shell commands and "
    "search the code through the tools provided. Work in small, verifiable steps: read the relevant code before "
    "changing it, change one thing at a time, rebuild and run the tests after every change that could affect them.\n\n"
    "# Rules\n"
    "- Never invent file contents: read a file before you edit it and quote exact lines when you refer to them.\n"
    "- Prefer minimal, focused diffs; keep the existing style (4-space indent, braces on the same line).\n"
    "- When a command fails, read the whole output before acting; fix the first error first.\n"
    "- Commands run with a 10 minute time-out in a sandbox without network access.\n"
    "- Do not commit, push or change branches unless the user asks you to.\n"
    "- If the task is ambiguous, state your assumption in one sentence and continue.\n\n"
    "# Output\n"
    "Be concise. When you are done, say what you changed, which files you touched and how you verified it.\n\n"
    "# Repository map\n";

class Builder {
public:
    Builder(const std::string& root, std::string_view tag, unsigned long long seed)
        : files_(readTree(root)), rng_(seed) {
        for (const SourceFile& file : files_) {
            for (const std::string& line : file.lines) {
                const std::string text = trimmed(line);
                if (text.starts_with("// ") && text.size() > 40) comments_.push_back(text.substr(3));
                if (text.starts_with("TEST")) testNames_.push_back(text);
            }
        }
        std::string system(kSystemPrompt);
        for (std::size_t i = 0; system.size() < 3000 && i < files_.size(); i += 3) system += files_[i].path + "\n";
        add(message("system", system));
        tag_ = std::string(tag);
    }

    void build(std::size_t wantedCalls, std::vector<std::string>& messages, std::vector<std::size_t>& ends,
               std::size_t& calls, std::size_t& repeats) {
        for (std::size_t task = 0; calls_ < wantedCalls; ++task) {
            focus_ = rng_.below(files_.size());
            std::string ask = task == 0 ? "[" + tag_ + "] " : "";
            ask += "Task " + std::to_string(task + 1) + ": in " + files_[focus_].path + ", " +
                   (comments_.empty() ? std::string("tidy the code") : comments_[rng_.below(comments_.size())]) +
                   " Keep the tests green.";
            add(message("user", ask));
            endRequest();
            const std::size_t rounds = rng_.between(6, 14);
            for (std::size_t r = 0; r < rounds && calls_ < wantedCalls; ++r) round();
            json::Object done;
            done.set("role", "assistant");
            done.set("content", "Done: " + comments_[rng_.below(comments_.size())] + " Built and tested.");
            if (rng_.percent(75)) done.set("reasoning_content", reasoning());
            add(json::Value(std::move(done)));
        }
        messages = std::move(messages_);
        ends = std::move(ends_);
        calls = calls_;
        repeats = repeats_;
    }

private:
    struct Call {
        std::string name;
        std::string arguments;
        std::string output;
    };

    void add(json::Value value) { messages_.push_back(json::toCanonical(value)); }
    void endRequest() { ends_.push_back(messages_.size()); }

    std::string reasoning() {
        std::string out;
        const std::size_t sentences = rng_.between(2, 7);
        for (std::size_t i = 0; i < sentences; ++i) out += comments_[rng_.below(comments_.size())] + " ";
        return out;
    }

    const SourceFile& nearFocus() {
        return files_[rng_.percent(60) ? focus_ : rng_.below(files_.size())];
    }

    Call read() {
        const SourceFile& file = nearFocus();
        json::Object args;
        args.set("path", file.path);
        std::string output;
        if (file.lines.size() <= 400 && rng_.percent(70)) {
            output = numbered(file, 1, file.lines.size());
        } else {
            const std::size_t from = 1 + 40 * rng_.below(std::max<std::size_t>(1, file.lines.size() / 40));
            args.set("offset", json::Value::number(static_cast<std::int64_t>(from)));
            args.set("limit", json::Value::number(120));
            output = numbered(file, from, from + 119);
        }
        Call call{"read_file", json::toCanonical(json::Value(std::move(args))), std::move(output)};
        reads_.push_back(call);
        return call;
    }

    Call grep() {
        const SourceFile& file = nearFocus();
        std::string word;
        for (int tries = 0; tries < 20 && word.size() < 6; ++tries) {
            std::istringstream words(file.lines[rng_.below(file.lines.size())]);
            for (std::string w; words >> w;) {
                w.erase(std::remove_if(w.begin(), w.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_'; }), w.end());
                if (w.size() > word.size()) word = w;
            }
        }
        std::string output;
        std::size_t hits = 0;
        for (const SourceFile& f : files_) {
            for (std::size_t n = 0; n < f.lines.size() && hits < 40; ++n) {
                if (f.lines[n].find(word) == std::string::npos) continue;
                output += f.path + ":" + std::to_string(n + 1) + ":" + f.lines[n] + "\n";
                ++hits;
            }
        }
        if (hits == 0) output = "No matches for " + word + "\n";
        json::Object args;
        args.set("pattern", word);
        return {"grep", json::toCanonical(json::Value(std::move(args))), std::move(output)};
    }

    Call build() {
        std::string output;
        const std::size_t objects = rng_.between(15, 60);
        for (std::size_t i = 1; i <= objects; ++i) {
            output += "[" + std::to_string(i) + "/" + std::to_string(objects) + "] Building CXX object " +
                      files_[rng_.below(files_.size())].path + ".o\n";
        }
        const bool failed = rng_.percent(40);
        if (failed) {
            const SourceFile& file = files_[focus_];
            const std::size_t line = rng_.below(file.lines.size());
            output += "FAILED: " + file.path + ".o\n" + file.path + ":" + std::to_string(line + 1) +
                      ":9: error: no matching function for call\n  " + file.lines[line] +
                      "\n      |         ^~~~~~\nninja: build stopped: subcommand failed.\n[exit code: 1]\n";
        } else {
            output += "[exit code: 0]\n";
        }
        return {"run_command", R"({"command":"cmake --build build"})", std::move(output)};
    }

    Call test() {
        std::string output = "Running tests...\n";
        const std::size_t count = rng_.between(10, 50);
        const bool failing = rng_.percent(35);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& name = testNames_[rng_.below(testNames_.size())];
            output += "[ RUN      ] " + name + "\n";
            if (failing && i == count / 2) {
                output += "tests/" + files_[focus_].path + ":" + std::to_string(rng_.between(20, 400)) +
                          ": Failure\nExpected equality of these values:\n  got\n    Which is: 0\n  want\n    Which is: 17\n"
                          "[  FAILED  ] " + name + "\n";
            } else {
                output += "[       OK ] " + name + " (" + std::to_string(rng_.below(40)) + " ms)\n";
            }
        }
        output += failing ? "1 FAILED TEST\n[exit code: 1]\n" : "[  PASSED  ] all tests.\n";
        return {"run_command", R"({"command":"ctest --test-dir build --output-on-failure"})", std::move(output)};
    }

    Call edit() {
        const SourceFile& file = files_[focus_];
        const std::size_t at = rng_.below(file.lines.size());
        std::string before;
        for (std::size_t i = at; i < std::min(file.lines.size(), at + rng_.between(1, 12)); ++i) before += file.lines[i] + "\n";
        json::Object args;
        args.set("path", file.path);
        args.set("old", before);
        args.set("new", "// " + comments_[rng_.below(comments_.size())] + "\n" + before);
        return {"edit_file", json::toCanonical(json::Value(std::move(args))), "Edited " + file.path + ".\n"};
    }

    Call nextCall() {
        ++calls_;
        if (!reads_.empty() && repeats_ < 25 && rng_.percent(24)) {
            ++repeats_;
            return reads_[rng_.below(reads_.size())];  // identical arguments, identical output
        }
        const std::size_t roll = rng_.below(100);
        if (roll < 48) return read();
        if (roll < 62) return grep();
        if (roll < 76) return build();
        if (roll < 86) return test();
        return edit();
    }

    void round() {
        std::vector<Call> calls{nextCall()};
        if (rng_.percent(20)) {
            // SESSION_PARALLEL=N: a round of parallel calls has up to N of them (2 unless set).
            const std::size_t extra = parallel_ > 2 ? rng_.between(1, parallel_ - 1) : 1;
            for (std::size_t i = 0; i < extra; ++i) calls.push_back(nextCall());
        }
        json::Object assistant;
        assistant.set("role", "assistant");
        assistant.set("content", rng_.percent(50) ? json::Value() : json::Value(comments_[rng_.below(comments_.size())]));
        if (rng_.percent(75)) assistant.set("reasoning_content", reasoning());
        json::Array toolCalls;
        std::vector<std::string> ids;
        for (const Call& call : calls) {
            ids.push_back("call_" + std::to_string(nextId_++) + "_" + std::to_string(rng_.below(1000000)));
            json::Object function;
            function.set("name", call.name);
            function.set("arguments", call.arguments);
            json::Object entry;
            entry.set("id", ids.back());
            entry.set("type", "function");
            entry.set("function", std::move(function));
            toolCalls.push_back(std::move(entry));
        }
        assistant.set("tool_calls", std::move(toolCalls));
        add(json::Value(std::move(assistant)));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            json::Object tool;
            tool.set("role", "tool");
            tool.set("tool_call_id", ids[i]);
            tool.set("content", calls[i].output);
            add(json::Value(std::move(tool)));
        }
        endRequest();
    }

    std::vector<SourceFile> files_;
    Rng rng_;
    const std::size_t parallel_ = [] {
        const char* text = std::getenv("SESSION_PARALLEL");
        return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{2};
    }();
    std::string tag_;
    std::vector<std::string> comments_;
    std::vector<std::string> testNames_;
    std::vector<Call> reads_;
    std::vector<std::string> messages_;
    std::vector<std::size_t> ends_;
    std::size_t focus_ = 0;
    std::size_t calls_ = 0;
    std::size_t repeats_ = 0;
    std::size_t nextId_ = 1;
};

constexpr std::string_view kTools =
    R"([{"type":"function","function":{"name":"read_file","description":"Read a text file; returns numbered lines.","parameters":{"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]}}},)"
    R"({"type":"function","function":{"name":"edit_file","description":"Replace exactly one occurrence of a text in a file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"}},"required":["path","old","new"]}}},)"
    R"({"type":"function","function":{"name":"run_command","description":"Run a shell command; returns its output and exit code.","parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}},)"
    R"({"type":"function","function":{"name":"grep","description":"Search the files with a regular expression.","parameters":{"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]}}}])";

}  // namespace

AgentSession::AgentSession(const std::string& sourceRoot, std::string_view tag, unsigned long long seed) {
    Builder(sourceRoot, tag, seed).build(140, messages_, requestEnds_, toolCalls_, repeatedCalls_);
}

std::string AgentSession::body(std::size_t request) const {
    std::string out = R"({"model":"qwen","messages":[)";
    for (std::size_t i = 0; i < requestEnds_[request]; ++i) {
        if (i > 0) out += ',';
        out += messages_[i];
    }
    out += R"(],"tools":)";
    out += kTools;
    out += R"(,"tool_choice":"auto","temperature":0.6,"max_tokens":4096,"stream":false})";
    return out;
}

}  // namespace zemtra::bench
