// Chat bodies that strain a JSON reader: huge, nested without end, broken UTF-8, lone
// surrogate escapes, numbers no machine type holds. The upstream gets either the client's
// bytes or the canonical re-encoding of the changed body, whole, and the proxy serves on.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra::test {
namespace {

constexpr const char* kEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n";
constexpr const char* kDone = "data: [DONE]\n\n";

// Eight messages in canonical form. With the default keep-last of 6 only the first one can
// be edited: when it carries a reasoning trace the stage strips it and re-encodes the whole
// body; without one nothing changes and the client's bytes go out as sent.
std::string chatBody(std::string_view lastMessage, bool withReasoning) {
    std::string body = R"({"messages":[{"content":"a0",)";
    if (withReasoning) body += R"("reasoning_content":"weighing the options",)";
    body += R"("role":"assistant"})";
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        body += i % 2 ? R"(,{"content":"u)" + n + R"(","role":"user"})"
                      : R"(,{"content":"a)" + n + R"(","role":"assistant"})";
    }
    body += ',';
    body += lastMessage;
    body += R"(],"model":"m"})";
    return body;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Equal bytes, or where they first differ, for bodies too big to print whole.
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    const std::size_t common = std::min(actual.size(), expected.size());
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
        actual.begin());
    const std::size_t from = at > 40 ? at - 40 : 0;
    return testing::AssertionFailure() << "got " << actual.size() << " bytes, want " << expected.size()
                                       << "; first difference at byte " << at << ": got \""
                                       << printable(std::string_view(actual).substr(from, 100)) << "\", want \""
                                       << printable(std::string_view(expected).substr(from, 100)) << "\"";
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    return repeated(open, depth) + std::string(inner) + repeated(close, depth);
}

std::string digits(std::size_t count) {
    std::string out(count, '0');
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>('1' + (i * 7 + i / 10) % 9);
    return out;
}

// The last message as the client writes it, and as the canonical re-encoding must write it.
struct LastMessage {
    std::string what;
    std::string sent;
    // Absent: the reader refuses the body, so the stage falls back to the client's bytes.
    std::optional<std::string> canonical;
    // Whether the reader takes the body is not settled either way; both outcomes are sound.
    bool readerMayRefuse = false;
};

class ChatBadInputTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // Keeps only the newest request: the mock's own record would copy every big body.
        defaultUpstream.setHandler([this](const ReceivedRequest& request) {
            std::lock_guard lock(mu_);
            last_ = request;
            return Reply::stream().chunk(kEvent).chunk(kDone);
        });
    }

    // Posts the chat body and returns what the upstream received, after checking that the
    // streamed reply came back whole.
    std::optional<ReceivedRequest> forwardChat(const std::string& body) {
        {
            std::lock_guard lock(mu_);
            last_.reset();
        }
        const HttpResponse reply = send({.method = "POST",
                                         .target = "/v1/chat/completions",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = body},
                                        300s);
        EXPECT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, std::string(kEvent) + kDone);
        std::lock_guard lock(mu_);
        return std::move(last_);
    }

    // The forwarded body is `expected` and framed by its exact length.
    void expectForwarded(const std::optional<ReceivedRequest>& received, const std::string& expected) {
        ASSERT_TRUE(received) << "nothing reached the upstream";
        EXPECT_TRUE(sameBytes(received->body, expected));
        EXPECT_FALSE(received->chunked);
        EXPECT_EQ(received->header("Content-Length"), std::to_string(expected.size()));
    }

    // A plain request after the bad one: the proxy still serves.
    void expectStillServing() {
        const HttpResponse reply = send({.method = "GET", .target = "/local/v1/models"});
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "ok");
    }

    // Each case goes out twice: unchanged, when the client's bytes must reach the upstream
    // whatever they hold, and with a reasoning trace to strip, when the upstream must get
    // the canonical re-encoding (or the client's bytes, when the reader refuses the body).
    void expectCases(const std::vector<LastMessage>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string unchanged = chatBody(c.sent, false);
            expectForwarded(forwardChat(unchanged), unchanged);

            const std::string withTrace = chatBody(c.sent, true);
            const std::optional<ReceivedRequest> received = forwardChat(withTrace);
            if (!c.canonical) {
                expectForwarded(received, withTrace);
            } else if (!c.readerMayRefuse) {
                expectForwarded(received, chatBody(*c.canonical, false));
            } else {
                ASSERT_TRUE(received) << "nothing reached the upstream";
                const std::string reencoded = chatBody(*c.canonical, false);
                const auto asSent = sameBytes(received->body, withTrace);
                const auto asReencoded = sameBytes(received->body, reencoded);
                EXPECT_TRUE(asSent || asReencoded)
                    << "as sent: " << asSent.message() << "\nre-encoded: " << asReencoded.message();
                EXPECT_FALSE(received->chunked);
                EXPECT_EQ(received->header("Content-Length"), std::to_string(received->body.size()));
            }
            expectStillServing();
        }
    }

private:
    std::mutex mu_;
    std::optional<ReceivedRequest> last_;
};

TEST_F(ChatBadInputTest, HundredMegabyteBodyIsForwardedWholeAndTheReplyStreamsBack) {
    // Canonical already: escapes the writer would produce, multi-byte UTF-8 it keeps raw.
    const std::string piece = R"(line of tool output \"quoted\" \u003ctag\u003e caf)"
                              "\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"
                              R"( 0123456789\n)";
    const std::string content = repeated(piece, (100u << 20) / piece.size() + 1);
    const std::string last = R"({"content":")" + content + R"(","role":"user"})";
    const std::string plain = chatBody(last, false);
    ASSERT_GE(plain.size(), 100u << 20);

    for (const bool withReasoning : {false, true}) {
        SCOPED_TRACE(withReasoning ? "re-encoded after stripping a reasoning trace" : "unchanged");
        const std::optional<ReceivedRequest> received = forwardChat(withReasoning ? chatBody(last, true) : plain);
        expectForwarded(received, plain);
        expectStillServing();
    }
}

TEST_F(ChatBadInputTest, BodyNestedAMillionDeepIsForwardedByteForByte) {
    constexpr std::size_t kMillion = 1'000'000;
    struct Case {
        const char* what;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"lists", nested(kMillion, "[", "1", "]")},
        {"objects", nested(kMillion, R"({"a":)", "null", "}")},
        {"lists never closed", repeated("[", kMillion)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectForwarded(forwardChat(c.body), c.body);
        expectStillServing();
    }
}

std::string userMessage(std::string_view contentJson) {
    return R"({"content":)" + std::string(contentJson) + R"(,"role":"user"})";
}

// A user message whose content is the given string body, written between quotes as it is.
std::string textMessage(std::string_view content) {
    std::string quoted = "\"";
    quoted += content;
    quoted += '"';
    return userMessage(quoted);
}

TEST_F(ChatBadInputTest, DeepNestingInsideAMessage) {
    constexpr std::size_t kMillion = 1'000'000;
    // Body, message list and message take three levels of the reader's budget.
    const std::string deepestTaken = userMessage(nested(json::kMaxDepth - 10, "[", "0.50", "]"));
    expectCases({
        {"lists a million deep", userMessage(nested(kMillion, "[", "", "]")), std::nullopt},
        {"objects a million deep", userMessage(nested(kMillion, R"({"a":)", "1", "}")), std::nullopt},
        {"lists as deep as the reader takes", deepestTaken, deepestTaken},
    });
}

TEST_F(ChatBadInputTest, InvalidUtf8BecomesReplacementCharactersOnlyWhenReencoded) {
    const auto text = textMessage;
    expectCases({
        {"byte that never starts a character", text("lone \xFF byte"), text("lone \\ufffd byte")},
        {"continuation byte alone", text("lone \x80 byte"), text("lone \\ufffd byte")},
        {"two-byte character cut short", text("caf\xC3("), text("caf\\ufffd(")},
        {"lead byte at the end of the text", text("arrow \xE2"), text("arrow \\ufffd")},
        {"surrogate encoded as UTF-8", text("x\xED\xA0\x80y"), text("x\\ufffd\\ufffd\\ufffdy")},
        {"overlong slash", text("\xC0\xAF"), text("\\ufffd\\ufffd")},
        {"beyond U+10FFFF", text("\xF4\x90\x80\x80!"), text("\\ufffd\\ufffd\\ufffd\\ufffd!")},
        {"in a member name",
         R"({"content":"x","role":"user","x)"
         "\xFE"
         R"(":1})",
         R"({"content":"x","role":"user","x\ufffd":1})"},
        // Well-formed text is kept raw, and an escaped pair becomes its UTF-8 bytes.
        {"well-formed text", text("na\xC3\xAFve \xE2\x80\x93 \xF0\x9F\x98\x80"),
         text("na\xC3\xAFve \xE2\x80\x93 \xF0\x9F\x98\x80")},
        {"escaped surrogate pair", text("\\ud83d\\ude00"), text("\xF0\x9F\x98\x80")},
    });
}

// JSON's grammar allows an escaped surrogate without its partner, though it stands for no
// character. The stage may fall back to the client's bytes or re-encode with U+FFFD in its
// place; half of a pair must never go out as raw bytes.
// A client that cuts a string inside an emoji sends half a surrogate pair: it reads as
// U+FFFD, so the body is still pruned (and the conversation still summarised).
TEST_F(ChatBadInputTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
    const auto text = textMessage;
    const std::string fffd = "\xEF\xBF\xBD";
    expectCases({
        {"high surrogate alone", text(R"(a\ud800b)"), text("a" + fffd + "b")},
        {"low surrogate alone", text(R"(a\udc00b)"), text("a" + fffd + "b")},
        {"high surrogate at the end", text(R"(ab\udbff)"), text("ab" + fffd)},
        {"high surrogate before a letter escape", text(R"(a\ud800\u0062)"), text("a" + fffd + "b")},
        {"low surrogate before a high one", text(R"(a\udc00\ud800b)"), text("a" + fffd + fffd + "b")},
        {"emoji cut, then a whole one", text(R"(\ud83d \ud83d\ude00)"), text(fffd + " \xF0\x9F\x98\x80")},
    });
}

TEST_F(ChatBadInputTest, NumbersOfTenThousandDigitsKeepTheirText) {
    const std::string many = digits(10'000);
    auto withNumber = [](const std::string& number) {
        return R"({"content":"x","n":)" + number + R"(,"role":"user"})";
    };
    std::vector<LastMessage> cases;
    // Exponents far past 32 bits included: the reader keeps every number's text.
    for (const std::string& number :
         {many, "-" + many, "0." + many, many + "E+400", "1e" + many, "-" + many + ".5e-" + many}) {
        const std::string message = withNumber(number);
        cases.push_back({number.substr(0, 12) + "…" + number.substr(number.size() - 6), message, message});
    }
    cases.push_back({"in a list", userMessage("[" + many + ",-0.0," + many + "]"),
                     userMessage("[" + many + ",-0.0," + many + "]")});
    expectCases(cases);
}

}  // namespace
}  // namespace zemtra::test
