// Images and documents pasted inline are counted as a server bills them, not by their base64
// bytes: a short conversation with one large screenshot is not summarised for it.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_fixture.hpp"
#include "support/strict_native_upstream.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra::test {
namespace {

// Builds requests in three API formats around media of known size, and checks from outside whether
// the proxy made a summary. The media builders write a header that states the dimensions or pages
// and pad it to the same payload size; the wrappers encode that and place it in a format's own
// part; the body functions add nine short turns. As every payload is equally large, only the
// stated dimensions or pages can explain why one case is summarised and another is not. The
// upstream's request count and the reply header show the outcome.
constexpr const char* kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
constexpr std::size_t kPayloadBytes = 300 * 1024;  // about 400 kB once in base64

// Each three bytes become four digits, and a short last group is filled with "=". The single byte
// "M" (0x4D) gives the indexes 19 and 16, so "TQ==". The unsigned casts keep bytes from 0x80 up
// from spreading sign bits over the other digits.
std::string base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

// Compressed image data looks random.
std::string filler(std::string bytes) {
    // A fixed start makes each run send the same bytes. The given header stays in front, and input
    // already at the payload size comes back unchanged.
    std::uint32_t state = 12345;
    while (bytes.size() < kPayloadBytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after a short period.
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

// Highest byte first: 1280 in two bytes is 0x05 0x00. A value too large for the given width loses
// its upper part.
std::string bigEndian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// The length 13 covers width, height and the five bytes after them (4 + 4 + 5). Width starts at
// offset 16 and height at 20. The five bytes include zeros, so they need an explicit length or the
// string would stop early.
std::string png(std::uint32_t width, std::uint32_t height) {
    return filler(std::string("\x89PNG\r\n\x1A\n", 8) + bigEndian(13, 4) + "IHDR" + bigEndian(width, 4) +
                  bigEndian(height, 4) + std::string("\x08\x06\x00\x00\x00", 5) + "CRC!");
}

// Start of image, an APP0 segment, then the baseline frame header.
std::string jpeg(std::uint32_t width, std::uint32_t height) {
    // A segment's length counts its own two bytes: 16 is 2 plus the 14 of JFIF data. A reader that
    // skips by it reaches the frame header at offset 20. Height comes before width here, unlike in
    // a PNG.
    return filler(std::string("\xFF\xD8\xFF\xE0", 4) + bigEndian(16, 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14) +
                  std::string("\xFF\xC0", 2) + bigEndian(17, 2) + "\x08" + bigEndian(height, 2) + bigEndian(width, 2) +
                  "\x03");
}

// The page count appears twice, in /Count and as one /Type /Page object for each page: two pages
// give objects 3 and 4. Note that "/Type /Pages" also begins with "/Type /Page", so a plain text
// search would find one too many.
std::string pdf(int pages) {
    std::string text = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Count " +
                       std::to_string(pages) + " >> endobj\n";
    for (int p = 0; p < pages; ++p)
        text += std::to_string(3 + p) + " 0 obj << /Type /Page /Parent 2 0 R >> endobj\n";
    return filler(text + "stream\n");
}

// A person's request with the media, then a few short turns, in each format.
std::string chatBody(const std::string& part) {
    // The media sits in the first message, and turns 1 to 9 follow, odd ones from the assistant,
    // which makes ten messages.
    std::string m = R"({"role":"user","content":[{"type":"text","text":"What is wrong here?"},)" + part + "]}";
    for (int i = 1; i < 10; ++i)
        m += std::string(",") + (i % 2 ? R"({"role":"assistant","content":"Answer )" : R"({"role":"user","content":"Question )") +
             std::to_string(i) + "\"}";
    return R"({"model":"m","messages":[)" + m + "]}";
}

// In this format the text part's type depends on the role: output_text for the assistant,
// input_text for the user.
std::string responsesBody(const std::string& part) {
    std::string items = R"({"type":"message","role":"user","content":[{"type":"input_text","text":"What is wrong here?"},)" +
                        part + "]}";
    for (int i = 1; i < 10; ++i)
        items += std::string(",") +
                 (i % 2 ? R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Answer )"
                        : R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Question )") +
                 std::to_string(i) + "\"}]}";
    return R"({"model":"m","store":false,"input":[)" + items + "]}";
}

// The media block comes before the text here, while the other two bodies put it after.
std::string messagesBody(const std::string& block) {
    std::string m = R"({"role":"user","content":[)" + block + R"(,{"type":"text","text":"What is wrong here?"}]})";
    for (int i = 1; i < 10; ++i)
        m += std::string(",") + (i % 2 ? R"({"role":"assistant","content":"Answer )" : R"({"role":"user","content":"Question )") +
             std::to_string(i) + "\"}";
    return R"({"model":"m","max_tokens":1024,"messages":[)" + m + "]}";
}

// The data URL is nested in an object here; inputImage gives it directly as the value.
std::string chatImage(const std::string& bytes, const char* type) {
    return R"({"type":"image_url","image_url":{"url":"data:)" + std::string(type) + ";base64," + base64(bytes) + "\"}}";
}
std::string inputImage(const std::string& bytes, const char* type) {
    return R"({"type":"input_image","image_url":"data:)" + std::string(type) + ";base64," + base64(bytes) + "\"}";
}
std::string inputFile(const std::string& bytes) {
    return R"({"type":"input_file","filename":"report.pdf","file_data":"data:application/pdf;base64,)" + base64(bytes) +
           "\"}";
}
// Bare base64 with the media type in a field of its own, not a data URL. The block name lets one
// function serve both images and documents.
std::string source(const char* block, const std::string& bytes, const char* type) {
    return R"({"type":")" + std::string(block) + R"(","source":{"type":"base64","media_type":")" + type +
           R"(","data":")" + base64(bytes) + "\"}}";
}

class MediaEstimateTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        Config config = fixtureConfig();
        config.CompressThreshold = 4000;
        proxy.server().Apply(config);
        MockUpstream::Handler strict = strictNativeHandler("S");
        defaultUpstream.setHandler([strict](const ReceivedRequest& request) {
            // Other targets go to the native handler first; the check of the opening key below
            // applies to chat bodies alone.
            if (request.target.find("/chat/completions") == std::string::npos) return strict(request);
            if (request.body.starts_with(R"({"chat_template_kwargs":)"))
                return Reply::json(200, R"({"choices":[{"message":{"content":"S"}}]})");
            return Reply::json(200, kChatReply);
        });
    }
};

// The threshold is 4,000 estimated tokens and the text around the media about 100: only media a
// server bills at more than that makes a summary.
TEST_F(MediaEstimateTest, InlineMediaCountsAsBilledInEveryFormat) {
    struct Case {
        const char* what;
        const char* target;
        std::string body;
        bool summarised;
    };
    // The image figures are width times height over 750, rounded down: 1000 x 800 gives 1,066 and
    // stays under 4,000, 3000 x 2000 gives 8,000 and passes it. Each PDF page counts 2,400, so one
    // page stays under and two, at 4,800, do not. Counted as text at, say, four characters a
    // token, any of these payloads would exceed 100,000, and the false cases would fail.
    const Case cases[] = {
        {"chat PNG 1000x800: 1,066", "/v1/chat/completions", chatBody(chatImage(png(1000, 800), "image/png")), false},
        {"chat PNG 3000x2000: 8,000", "/v1/chat/completions", chatBody(chatImage(png(3000, 2000), "image/png")), true},
        {"chat JPEG 1280x720: 1,228", "/v1/chat/completions", chatBody(chatImage(jpeg(1280, 720), "image/jpeg")), false},
        {"responses JPEG 1280x720", "/v1/responses", responsesBody(inputImage(jpeg(1280, 720), "image/jpeg")), false},
        {"responses JPEG 4000x3000: 16,000", "/v1/responses", responsesBody(inputImage(jpeg(4000, 3000), "image/jpeg")),
         true},
        {"responses PDF of 1 page: 2,400", "/v1/responses", responsesBody(inputFile(pdf(1))), false},
        {"responses PDF of 3 pages: 7,200", "/v1/responses", responsesBody(inputFile(pdf(3))), true},
        {"messages image without a readable size: 1,600", "/v1/messages",
         messagesBody(source("image", filler("not an image header"), "image/webp")), false},
        {"messages PNG 1000x800", "/v1/messages", messagesBody(source("image", png(1000, 800), "image/png")), false},
        {"messages PDF of 1 page", "/v1/messages", messagesBody(source("document", pdf(1), "application/pdf")), false},
        {"messages PDF of 2 pages: 4,800", "/v1/messages",
         messagesBody(source("document", pdf(2), "application/pdf")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = defaultUpstream.requestCount();
        const HttpResponse reply = send({.method = "POST", .target = c.target, .body = c.body});
        ASSERT_TRUE(reply.ok()) << reply.error;
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The upstream's count runs on through the cases, hence the difference: a summary request
        // and the forwarded one make two, the forwarded one alone makes one.
        EXPECT_EQ(defaultUpstream.requestCount() - before, c.summarised ? 2u : 1u);
        EXPECT_EQ(reply.header("X-Zemtra-Compressed").has_value(), c.summarised);
        if (!c.summarised) {
            // Without a summary the body must reach the upstream byte for byte, media included.
            EXPECT_EQ(defaultUpstream.requests().back().body, c.body);
        }
    }
}

}  // namespace
}  // namespace zemtra::test
