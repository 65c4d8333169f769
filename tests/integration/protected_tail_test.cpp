// The outputs of a round of parallel calls reach the model whole, in every format, however
// many there are and whatever the protected tail's size: the model has not seen them yet.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::test {
namespace {

// Builds one conversation in three request formats, sends each through the proxy under several
// keepLast settings, and looks at what the upstream received and what the proxy logged. The
// conversation has an old file read that the model has already answered, then ten parallel reads
// with no answer yet. The old output must be gone from the forwarded body and the ten new ones
// must be there in full. The same helpers build the request and the text searched for, so the
// comparison is byte for byte.
constexpr const char* kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";

// Gives the text as a JSON string with its surrounding quotes and its escapes, so a line feed
// becomes a backslash and an n. The result can be put straight into a body as a value.
std::string quoted(const std::string& text) { return json::toCanonical(json::Value(text)); }

// About 12 kB of a file, different for each file.
std::string fileText(const std::string& name) {
    // The size is tested before each line is added, so the text ends on a whole line, slightly
    // over the limit: for src/f0.cpp it is 606 lines and 12010 bytes. The name in every line keeps
    // the texts of two files from being equal.
    std::string text;
    for (int i = 0; text.size() < 12000; ++i) text += name + " line " + std::to_string(i) + "\n";
    return text;
}

// Joins elements that are already JSON into an array, with a comma before each but the first; no
// elements give [].
std::string list(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
    return out + "]";
}

// One earlier call whose output the model answered, then a round of ten parallel reads.
struct Rounds {
    std::string earlier = "old.cpp";
    std::vector<std::string> files;
    Rounds() {
        for (int i = 0; i < 10; ++i) files.push_back("src/f" + std::to_string(i) + ".cpp");
    }

    // Fourteen messages: the user's, the call e and its output, the assistant message with ten
    // calls, then one tool message per output. The assistant message after the first output is
    // what marks that output as answered.
    std::string chat() const {
        // In this format the arguments are a JSON string that itself holds JSON, so the path
        // object goes through quoted() and arrives with its inner quotes escaped.
        const auto call = [](const std::string& id, const std::string& file) {
            return R"({"id":")" + id + R"(","type":"function","function":{"name":"read_file","arguments":)" +
                   quoted(R"({"path":")" + file + "\"}") + "}}";
        };
        const auto output = [](const std::string& id, const std::string& file) {
            return R"({"role":"tool","tool_call_id":")" + id + R"(","content":)" + quoted(fileText(file)) + "}";
        };
        std::vector<std::string> m = {R"({"role":"user","content":"Read the sources."})",
                                      R"({"role":"assistant","content":null,"tool_calls":[)" + call("e", earlier) + "]}",
                                      output("e", earlier)};
        std::vector<std::string> calls;
        for (std::size_t i = 0; i < files.size(); ++i) calls.push_back(call("c" + std::to_string(i), files[i]));
        m.push_back(R"({"role":"assistant","content":"Now the rest.","tool_calls":)" + list(calls) + "}");
        for (std::size_t i = 0; i < files.size(); ++i) m.push_back(output("c" + std::to_string(i), files[i]));
        return R"({"model":"m","messages":)" + list(m) + "}";
    }

    // Calls and outputs are separate items here, so the assistant's text needs its own message
    // item to stand between the old output and the new round.
    std::string responses() const {
        const auto call = [](const std::string& id, const std::string& file) {
            return R"({"type":"function_call","call_id":")" + id + R"(","name":"read_file","arguments":)" +
                   quoted(R"({"path":")" + file + "\"}") + "}";
        };
        const auto output = [](const std::string& id, const std::string& file) {
            return R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" + quoted(fileText(file)) +
                   "}";
        };
        std::vector<std::string> items = {
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Read the sources."}]})",
            call("e", earlier), output("e", earlier),
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Now the rest."}]})"};
        // All calls come before the first output, which makes them one parallel round;
        // interleaving them would read as ten rounds of one call.
        for (std::size_t i = 0; i < files.size(); ++i) items.push_back(call("c" + std::to_string(i), files[i]));
        for (std::size_t i = 0; i < files.size(); ++i) items.push_back(output("c" + std::to_string(i), files[i]));
        return R"({"model":"m","store":false,"input":)" + list(items) + "}";
    }

    std::string messages() const {
        // The input is a plain JSON object in this format, not a string, so the path is inserted
        // without quoted(); that works because the file names hold nothing that needs escaping.
        const auto use = [](const std::string& id, const std::string& file) {
            return R"({"type":"tool_use","id":")" + id + R"(","name":"read_file","input":{"path":")" + file + "\"}}";
        };
        const auto result = [](const std::string& id, const std::string& file) {
            return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + quoted(fileText(file)) + "}";
        };
        // The round's text and its ten calls share one assistant message, and the ten results
        // share the one user message after it, so the whole conversation is five messages.
        std::vector<std::string> uses = {R"({"type":"text","text":"Now the rest."})"};
        std::vector<std::string> results;
        for (std::size_t i = 0; i < files.size(); ++i) {
            uses.push_back(use("u" + std::to_string(i), files[i]));
            results.push_back(result("u" + std::to_string(i), files[i]));
        }
        const std::vector<std::string> m = {
            R"({"role":"user","content":"Read the sources."})",
            R"({"role":"assistant","content":[)" + use("ue", earlier) + "]}",
            R"({"role":"user","content":[)" + result("ue", earlier) + "]}",
            R"({"role":"assistant","content":)" + list(uses) + "}",
            R"({"role":"user","content":)" + list(results) + "}"};
        return R"({"model":"m","max_tokens":1024,"messages":)" + list(m) + "}";
    }
};

class ProtectedTailTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the upstream is used.
        if (HasFatalFailure()) return;
        MockUpstream::Handler strict = strictNativeHandler("S");
        // The strict handler is captured by value because the lambda is still called after SetUp
        // has returned. Chat requests get a fixed reply and everything else goes to the strict
        // handler.
        defaultUpstream.setHandler([strict](const ReceivedRequest& request) {
            if (request.target.find("/chat/completions") != std::string::npos) return Reply::json(200, kChatReply);
            return strict(request);
        });
    }
};

TEST_F(ProtectedTailTest, OutputsOfTheLatestRoundStayWholeInEveryFormat) {
    const Rounds rounds;
    struct Case {
        const char* format;
        const char* target;
        std::string body;
    };
    const Case cases[] = {
        {"chat completions", "/v1/chat/completions", rounds.chat()},
        {"responses", "/v1/responses", rounds.responses()},
        {"messages", "/v1/messages", rounds.messages()},
    };
    // Each value is smaller than the ten outputs of the round. In the chat format, where every
    // output is a message, a tail of the last 6 messages would by itself leave four of them open
    // to pruning, and 0 would leave all ten.
    for (const int keepLast : {6, 4, 0}) {
        proxy.tune([keepLast](TuningValues& tuning) { tuning.keepLast = keepLast; });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.format) + ", keepLast " + std::to_string(keepLast));
            // The log keeps growing over the nine requests, so the mark is taken before sending
            // and only later entries are looked at.
            const std::size_t logMark = proxy.logMessages().size();
            const HttpResponse reply = send({.method = "POST", .target = c.target, .body = c.body});
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
            // The search text includes both quotes of the JSON string, so an output that was
            // shortened, or had a note added at either end, does not match.
            const std::string forwarded = defaultUpstream.requests().back().body;
            // The output the model answered is pruned; each of the round's ten arrives whole.
            EXPECT_EQ(forwarded.find(quoted(fileText(rounds.earlier))), std::string::npos);
            for (const std::string& file : rounds.files)
                EXPECT_NE(forwarded.find(quoted(fileText(file))), std::string::npos) << file << " was cut";
            std::vector<std::string> lines;
            const auto all = proxy.logMessages();
            for (std::size_t i = logMark; i < all.size(); ++i)
                if (all[i].find(" msgs=") != std::string::npos) lines.push_back(all[i]);
            // One summary line per request; the assertion also guards the access to lines[0]
            // below.
            ASSERT_EQ(lines.size(), 1u);
            // The blanks inside the pattern make the numbers exact: prune=11, as when the round
            // were pruned too, would not match prune=1 followed by a blank. Nothing counts as a
            // duplicate, since all eleven texts differ.
            EXPECT_NE(lines[0].find(" dedup=0 err=0 prune=1 cot=0 "), std::string::npos) << lines[0];
        }
    }
}

}  // namespace
}  // namespace zemtra::test
