/*
 * Pins down three outputs byte for byte: the instruction text, the rendering of a message list,
 * and the JSON request body that carries both. The prompt tests check kSummaryPrompt first by size
 * and digest, then line by line, so that a mismatch can be traced to a place. The rendering cases
 * feed JSON through parsedList into renderForSummary and compare the whole result. The body tests
 * build on the prompt, once against exact bytes with promptAsJson as the expected escaping, and
 * once by parsing the body back.
 */
#include "zemtraproxy/compression/summarizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/compression/summary_prompt.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/base/sha256.hpp"

namespace zemtra {
namespace {

// The system's SHA-256, itself checked against the published vectors (sha256_test).
std::string sha256Hex(std::string_view bytes) { return hexOf(Sha256::of(bytes)); }

// A line feed ends a line instead of separating two, so a final one adds no extra entry: "a\n\n"
// gives "a" and "", and "a" without a line feed still gives "a". An empty text gives no lines.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // The step past the line feed needs the npos check, since end + 1 would wrap round to 0
        // and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Uses EXPECT because the ASSERT macros work only in functions returning void. A parse failure is
// recorded and the caller goes on with an empty list, as it does for JSON that is not a list.
json::Array parsedList(std::string_view text) {
    json::Value value;
    Error error = json::parse(text, value);
    EXPECT_FALSE(error) << error.message() << " in " << text;
    return value.isArray() ? value.asArray() : json::Array{};
}

// ---------------------------------------------------------------------------
// The instruction text

TEST(SummaryPrompt, HasTheExactBytes) {
    // Counts bytes, not characters: each em dash takes three in UTF-8. An edit to the prompt has
    // to update this size, the digest below and, if lines move, the numbers in the next test.
    EXPECT_EQ(kSummaryPrompt.size(), 1420u);
    EXPECT_EQ(sha256Hex(kSummaryPrompt), "bd45005006d27c697704539b901b923c0393890eddbd8e213040de3170f43321");
    EXPECT_TRUE(kSummaryPrompt.starts_with("You are compressing an AI coding agent's conversation history"));
    EXPECT_TRUE(kSummaryPrompt.ends_with("No text outside the sections.\n\n"));
}

TEST(SummaryPrompt, LinesAndEmDashes) {
    const std::vector<std::string> lines = linesOf(kSummaryPrompt);
    ASSERT_EQ(lines.size(), 31u);
    const std::vector<std::size_t> empty = {2, 4, 7, 10, 13, 16, 19, 22, 25, 31};
    const std::vector<std::size_t> dashed = {1, 12, 15, 21};
    for (std::size_t n = 1; n <= lines.size(); ++n) {
        const std::string& line = lines[n - 1];
        // Compared in both directions: a listed line has to be empty and an unlisted one must not
        // be. The em dash check below works alike.
        EXPECT_EQ(line.empty(), std::find(empty.begin(), empty.end(), n) != empty.end()) << "line " << n;
        EXPECT_EQ(line.find("\xE2\x80\x94") != std::string::npos,
                  std::find(dashed.begin(), dashed.end(), n) != dashed.end())
            << "line " << n;
        // The emptiness test comes first because back() on an empty string is undefined.
        EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << "line " << n;
    }
    EXPECT_EQ(lines[2], "Reply with EXACTLY these sections, in this order:");
    EXPECT_EQ(lines[5], "<one sentence: what the user asked for>");
    EXPECT_EQ(lines[11],
              "<every user message in order, each compressed to its full instruction \xE2\x80\x94 user messages "
              "are small and must never be dropped>");
    EXPECT_EQ(lines[19], "## Execution Anchors");
    EXPECT_EQ(lines[29], "- Do not add information not present in the history. No text outside the sections.");
}

// ---------------------------------------------------------------------------
// Rendering

struct RenderCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* messages;  // a JSON list
    std::string rendered;
};
// GoogleTest finds this overload through the type's namespace and shows the case name in place of
// a dump of the object's bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderForSummary : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderForSummary, RendersBlocks) {
    const json::Array messages = parsedList(GetParam().messages);
    EXPECT_EQ(renderForSummary(messages), GetParam().rendered);
}

// Stands for the whole content when it is a list, for text parts as much as for images, so "secret
// words" in the case below does not reach the output.
const std::string kPlaceholder =
    "[multimodal content: vision/image parts omitted from summary; originals are preserved in flight]";

// Each message renders as label, ":\n", content, an optional "\ntool_calls: " with canonical JSON,
// then "\n\n". Content that is neither text nor a list counts as empty, which leaves three line
// feeds after "a:". The label is the role, plus "/" and the name if that is non-empty text; a role
// of 1 counts as empty and gives "/n". Canonical JSON sorts the keys and drops blanks between
// tokens, but the blank inside the arguments string stays, because that string is not parsed
// again.
INSTANTIATE_TEST_SUITE_P(
    Summarizer, RenderForSummary,
    ::testing::Values(
        RenderCase{"empty_list", "[]", ""},
        RenderCase{"user_text", R"([{"role":"user","content":"fix the build"}])", "user:\nfix the build\n\n"},
        // Content goes out as it is: no trimming, no escaping.
        RenderCase{"text_unchanged", R"([{"role":"user","content":"  a<b> & \"q\"\n"}])",
                   "user:\n  a<b> & \"q\"\n\n\n"},
        RenderCase{"tool_calls_canonical",
                   R"([{"role":"assistant","content":null,
                        "tool_calls":[{"type":"function","id":"c1",
                                       "function":{"name":"read","arguments":"{\"p\": \"<x>\"}"}}]}])",
                   "assistant:\n\ntool_calls: "
                   R"([{"function":{"arguments":"{\"p\": \"\u003cx\u003e\"}","name":"read"},"id":"c1","type":"function"}])"
                   "\n\n"},
        RenderCase{"tool_calls_after_text",
                   R"([{"role":"assistant","content":"reading","tool_calls":[{"id":"c2"}]}])",
                   "assistant:\nreading\ntool_calls: [{\"id\":\"c2\"}]\n\n"},
        RenderCase{"tool_calls_empty_or_not_a_list",
                   R"([{"role":"assistant","content":"a","tool_calls":[]},
                       {"role":"assistant","content":"b","tool_calls":{"id":"c3"}}])",
                   "assistant:\na\n\nassistant:\nb\n\n"},
        RenderCase{"tool_name_in_label", R"([{"role":"tool","name":"read_file","content":"42 lines"}])",
                   "tool/read_file:\n42 lines\n\n"},
        RenderCase{"empty_or_non_text_name", R"([{"role":"tool","name":"","content":"x"},
                                                 {"role":"tool","name":7,"content":"y"}])",
                   "tool:\nx\n\ntool:\ny\n\n"},
        RenderCase{"text_parts_become_placeholder",
                   R"([{"role":"user","content":[{"type":"text","text":"secret words"}]}])",
                   "user:\n" + kPlaceholder + "\n\n"},
        RenderCase{"image_parts_become_placeholder",
                   R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}}]}])",
                   "user:\n" + kPlaceholder + "\n\n"},
        RenderCase{"non_text_content_is_empty",
                   R"([{"role":"a","content":3},{"role":"b","content":true},{"role":"c","content":{"t":1}},
                       {"role":"d"}])",
                   "a:\n\n\nb:\n\n\nc:\n\n\nd:\n\n\n"},
        RenderCase{"non_objects", R"([5,"text",null,[{"role":"user"}]])", ":\n\n\n:\n\n\n:\n\n\n:\n\n\n"},
        RenderCase{"non_text_role", R"([{"role":1,"name":"n","content":"c"}])", "/n:\nc\n\n"},
        RenderCase{"other_members_left_out",
                   R"([{"role":"tool","tool_call_id":"c1","content":"out","reasoning_content":"hm","reasoning":"r"}])",
                   "tool:\nout\n\n"},
        RenderCase{"list_order_kept", R"([{"role":"system","content":"s"},{"role":"user","content":"u"},
                                          {"role":"assistant","content":"a"}])",
                   "system:\ns\n\nuser:\nu\n\nassistant:\na\n\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Request body

// The prompt as a JSON string body: line feeds escaped, < and > in the canonical form.
std::string promptAsJson() {
    // Covers just the characters the prompt needs. A quote, backslash or ampersand added to the
    // prompt would need a branch of its own here. Em dash bytes match no branch and pass through
    // unescaped.
    std::string out;
    for (char c : kSummaryPrompt) {
        if (c == '\n')
            out += "\\n";
        else if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else
            out += c;
    }
    return out;
}

// The keys are in sorted order at both levels, with no blanks between tokens. The model name and
// the text hold angle brackets, quotes and an ampersand, so escaping is checked outside the prompt
// too.
TEST(SummaryRequestBody, ExactCanonicalBytes) {
    const std::string expected = "{\"chat_template_kwargs\":{\"enable_thinking\":false},\"max_tokens\":2000,"
                                 "\"messages\":[{\"content\":\"" +
                                 promptAsJson() +
                                 "user:\\nwhy is a\\u003cb\\u003e \\\"true\\\" \\u0026 so on\\n\\n\",\"role\":\"user\"}],"
                                 "\"model\":\"qwen\\u003c3\\u003e\",\"temperature\":0}";
    EXPECT_EQ(summaryRequestBody("qwen<3>", "user:\nwhy is a<b> \"true\" & so on\n\n", 2000), expected);
}

// Reads the body back through the parser, so this test does not depend on how the strings were
// escaped.
TEST(SummaryRequestBody, ContentIsPromptThenText) {
    const std::string body = summaryRequestBody("m", "tail", 7);
    json::Value parsed;
    ASSERT_FALSE(json::parse(body, parsed));
    const json::Value* messages = parsed.find("messages");
    // Has to be an ASSERT: the next line takes element 0, which needs a list that is present and
    // not empty.
    ASSERT_TRUE(messages != nullptr && messages->isArray() && messages->asArray().size() == 1);
    const json::Value* content = messages->asArray()[0].find("content");
    ASSERT_TRUE(content != nullptr && content->isString());
    // Nothing is put between the two; the blank line at the end of the prompt is what sets the
    // text apart.
    EXPECT_EQ(content->asString(), std::string(kSummaryPrompt) + "tail");
    EXPECT_EQ(*parsed.find("max_tokens"), json::Value::number(7));
    // The members are chat_template_kwargs, max_tokens, messages, model and temperature; a sixth
    // would fail here.
    EXPECT_EQ(parsed.asObject().size(), 5u);
}

}  // namespace
}  // namespace zemtra
