// Conversations whose server signs its reasoning and binds each signature to the history that
// stood before it, through the real proxy: what the proxy forwarded once it forwards the same way
// later, and a compaction leaves out the signed reasoning it can no longer vouch for.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra::test {
namespace {

json::Value parsed(const std::string& text) {
    json::Value value;
    EXPECT_FALSE(json::parse(text, value)) << text;
    return value;
}

std::string textOf(const json::Value* value) {
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

std::string fileText(const std::string& name, std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += name + " line " + std::to_string(i) + "\n";
    return text.substr(0, size);
}

// An agent's side of a conversation: it sends its history, appends what the server answered as
// it came, and answers each call with the file read.
class Agent {
public:
    // `thinking`: the Messages request's thinking member, or empty for none (the model thinks
    // by default).
    Agent(bool responses, std::string thinking = {}) : responses_(responses), thinking_(std::move(thinking)) {}

    Agent& person(const std::string& text) {
        if (responses_) {
            list_.push_back(parsed(R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                                   json::toCanonical(json::Value(text)) + "}]}"));
        } else {
            list_.push_back(parsed(R"({"role":"user","content":)" + json::toCanonical(json::Value(text)) + "}"));
        }
        return *this;
    }

    // History from before this server signed anything: calls answered, no reasoning.
    Agent& unsignedRounds(int rounds, std::size_t outputSize) {
        for (int r = 0; r < rounds; ++r) {
            const std::string id = "old" + std::to_string(r);
            if (responses_) {
                list_.push_back(parsed(R"({"type":"function_call","call_id":")" + id +
                                       R"(","name":"read","arguments":"{\"path\":\")" + id + R"(\"}"})"));
            } else {
                list_.push_back(parsed(R"({"role":"assistant","content":[{"type":"tool_use","id":")" + id +
                                       R"(","name":"read","input":{"path":")" + id + "\"}}]}"));
            }
            answer({id}, outputSize);
        }
        return *this;
    }

    std::string body() const {
        const std::string list = json::toCanonical(json::Value(list_));
        if (responses_)
            return R"({"model":"m","store":false,"include":["reasoning.encrypted_content"],)"
                   R"("tools":[{"type":"function","name":"read","parameters":{"type":"object"}}],"input":)" + list + "}";
        return R"({"model":"m","max_tokens":32000,)" + thinking_ +
               R"("system":"Be brief.","tools":[{"name":"read","input_schema":{"type":"object"}}],"messages":)" + list + "}";
    }

    // Sends the history; on success appends the reply and the outputs of its calls.
    HttpResponse step(std::uint16_t port, std::size_t outputSize) {
        const HttpResponse reply =
            fetch(port, {.method = "POST", .target = responses_ ? "/v1/responses" : "/v1/messages", .body = body()});
        if (!reply.ok() || reply.status != 200) return reply;
        const json::Value answer = parsed(reply.body);
        std::vector<std::string> calls;
        if (responses_) {
            for (const json::Value& item : answer.find("output")->asArray()) {
                list_.push_back(item);
                if (textOf(item.find("type")) == "function_call") calls.push_back(textOf(item.find("call_id")));
            }
        } else {
            json::Object message;
            message.set("content", *answer.find("content"));
            message.set("role", "assistant");
            list_.push_back(json::Value(std::move(message)));
            for (const json::Value& block : answer.find("content")->asArray()) {
                if (textOf(block.find("type")) == "tool_use") calls.push_back(textOf(block.find("id")));
            }
        }
        if (!calls.empty()) this->answer(calls, outputSize);
        return reply;
    }

    std::size_t size() const { return list_.size(); }

private:
    void answer(const std::vector<std::string>& calls, std::size_t outputSize) {
        if (responses_) {
            for (const std::string& id : calls)
                list_.push_back(parsed(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                                       json::toCanonical(json::Value(fileText(id, outputSize))) + "}"));
            return;
        }
        json::Array results;
        for (const std::string& id : calls)
            results.push_back(parsed(R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" +
                                     json::toCanonical(json::Value(fileText(id, outputSize))) + "}"));
        json::Object message;
        message.set("content", std::move(results));
        message.set("role", "user");
        list_.push_back(json::Value(std::move(message)));
    }

    bool responses_;
    std::string thinking_;
    json::Array list_;
};

const std::string kEnabled = R"("thinking":{"type":"enabled","budget_tokens":1024},)";
const std::string kAdaptive = R"("thinking":{"type":"adaptive"},)";

class SignedReasoningTest : public ProxyTest {
protected:
    void serve(SigningNativeUpstream& upstream) { defaultUpstream.setHandler(upstream.handler()); }

    // The compactions logged, waiting a while for the log to reach `atLeast`.
    int compactions(int atLeast = 0) const {
        int count = 0;
        for (int wait = 0; wait < 50; ++wait) {
            count = 0;
            for (const std::string& line : proxy.logMessages()) count += line.find(": compacting (") != std::string::npos;
            if (count >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return count;
    }
};

// The first request of a conversation is pruned (thinking absent: the model thinks by default);
// the reply brings reasoning signed after that pruned history, and every later request must
// forward that history the same way.
TEST_F(SignedReasoningTest, ReasoningSignedAfterAPrunedFirstRequestStaysValid) {
    for (const bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "responses" : "messages");
        SigningNativeUpstream upstream(SigningNativeUpstream::Variant::LoopKeepsThinking);
        serve(upstream);
        Agent agent(responses);
        agent.person("Fix the build.").unsignedRounds(9, 8000);
        const std::string first = agent.body();
        const std::size_t sent = defaultUpstream.requestCount();
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const HttpResponse reply = agent.step(proxy.port(), 300);
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        EXPECT_EQ(upstream.reasoningRefusals(), 0);
        // The first request was pruned.
        EXPECT_LT(defaultUpstream.requests()[sent].body.size(), first.size() * 3 / 4);
    }
}

// A long tool loop whose server takes assistant messages without thinking: compactions happen as
// without signed reasoning, each leaving out the reasoning signed after where it rewrites, and
// the reasoning signed after them stays valid.
TEST_F(SignedReasoningTest, CompactionsLeaveOutTheReasoningTheyCannotVouchFor) {
    for (const bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "responses" : "messages");
        SigningNativeUpstream upstream(SigningNativeUpstream::Variant::Adaptive);
        serve(upstream);
        const int before = compactions();
        Agent agent(responses, kAdaptive);
        agent.person("Read the whole tree.");
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            upstream.setCalls(1 + round % 4);
            const HttpResponse reply = agent.step(proxy.port(), 3000);
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        EXPECT_EQ(upstream.reasoningRefusals(), 0);
        EXPECT_GE(compactions(before + 1) - before, 1);
        EXPECT_LT(defaultUpstream.requests().back().body.size(), agent.body().size() / 2);
    }
}

// A server that requires the last assistant message of a tool loop to keep its thinking refuses
// a compaction in the middle of the loop: the proxy sends the same turn once more without it,
// the client sees none of that, and from then on the conversation compacts only at the person's
// turns.
TEST_F(SignedReasoningTest, ARefusedCompactionGoesOnceMoreWithoutItThenOnlyAtThePersonsTurn) {
    SigningNativeUpstream upstream(SigningNativeUpstream::Variant::LoopKeepsThinking);
    serve(upstream);
    Agent agent(false, kEnabled);
    agent.person("Read the whole tree.");
    const auto run = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            upstream.setCalls(1 + round % 4);
            const HttpResponse reply = agent.step(proxy.port(), 3000);
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
    };
    run(30);
    EXPECT_EQ(upstream.reasoningRefusals(), 1);
    EXPECT_TRUE(proxy.waitForLog("the turn went again without the rewrite"));
    const int inLoop = compactions();

    // The loop ends with an answer in text; the person speaks, and the conversation compacts.
    upstream.setCalls(0);
    run(1);
    agent.person("Now the tests.");
    run(1);
    EXPECT_GT(compactions(inLoop + 1), inLoop);
    run(6);
    EXPECT_EQ(upstream.reasoningRefusals(), 1);
}

// After a restart the proxy does not know what it forwarded: the conversation goes on as the
// client wrote it, and when the server refuses the reasoning in it (signed after lists the
// earlier proxy had compacted), once more without any of it; the client sees no refusal.
TEST_F(SignedReasoningTest, AfterARestartRefusedReasoningIsLeftOutOnce) {
    for (const bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "responses" : "messages");
        SigningNativeUpstream upstream(SigningNativeUpstream::Variant::Adaptive);
        serve(upstream);
        Agent agent(responses, kAdaptive);
        agent.person("Read the whole tree.");
        for (int round = 0; round < 30; ++round) {
            upstream.setCalls(1 + round % 4);
            ASSERT_EQ(agent.step(proxy.port(), 3000).status, 200);
        }
        // Compacted: the server wrote its latest reasoning after a history the client never sent.
        ASSERT_LT(defaultUpstream.requests().back().body.size(), agent.body().size() / 2);

        ProxyUnderTest restarted;
        restarted.configure(fixtureUpstreams());
        ASSERT_FALSE(restarted.start());
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            upstream.setCalls(2);
            const HttpResponse reply = agent.step(restarted.port(), 3000);
            ASSERT_TRUE(reply.ok()) << reply.error;
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        EXPECT_EQ(upstream.reasoningRefusals(), 1);
    }
}

}  // namespace
}  // namespace zemtra::test
