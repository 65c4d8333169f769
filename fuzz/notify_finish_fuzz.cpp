// The notice writer over arbitrary upstream replies, written in input-chosen pieces, then
// finished twice as a handler might.
//
// Input: one mode byte, then the split layout of split_input.hpp. Mode byte, low bits first:
//   bits 0-2  status sent: 200 (four of eight), none (a write before any head), 204, 400, 502
//   bits 3-5  Content-Type: application/json, text/event-stream, text/event-stream with a
//             charset, Text/Event-Stream, text/plain, none, application/json with a charset,
//             a list naming text/event-stream second
//   bit 6     the upstream sent a Content-Length
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "recording_writer.hpp"
#include "split_input.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/replies/notify_writer.hpp"

using namespace zemtra;

namespace {

constexpr std::string_view kNotice =
    "[Zemtra-proxy: context compressed \xE2\x80\x94 40 older messages summarized, est 52000\xE2\x86\x92"
    "9000 tokens]";

constexpr std::array<int, 8> kStatuses = {200, 200, 200, 200, 0, 204, 400, 502};
constexpr std::array<std::string_view, 8> kContentTypes = {
    "application/json",  "text/event-stream", "text/event-stream; charset=utf-8", "Text/Event-Stream",
    "text/plain",        "",                  "application/json; charset=utf-8",  "application/json, text/event-stream",
};

// The first choice's message object of a reply that the writer can rewrite, or null.
json::Object* firstMessage(json::Value& reply) {
    if (!reply.isObject()) return nullptr;
    json::Value* choices = reply.asObject().find("choices");
    if (!choices || !choices->isArray() || choices->asArray().empty()) return nullptr;
    json::Value& first = choices->asArray().front();
    if (!first.isObject()) return nullptr;
    json::Value* message = first.asObject().find("message");
    return message && message->isObject() ? &message->asObject() : nullptr;
}

// A held-back reply comes out rewritten exactly when it has a first message; the rewrite
// changes that message's reasoning text and nothing else.
void checkHeldBack(std::string_view sent, const std::string& out) {
    json::Value raw;
    if (json::parse(sent, raw) || firstMessage(raw) == nullptr) {
        fuzz::check(out == sent, "a reply without a usable first message was changed");
        return;
    }
    // Compared in canonical form, where invalid UTF-8 from the upstream reads as U+FFFD.
    json::Value before;
    json::Value after;
    if (json::parse(json::toCanonical(raw), before)) fuzz::fail("a canonical reply does not parse");
    if (json::parse(out, after)) fuzz::fail("a rewritten reply does not parse");
    json::Object* message = firstMessage(before);
    json::Object* rewritten = firstMessage(after);
    fuzz::check(rewritten != nullptr, "a rewritten reply lost its first message");

    const json::Value* oldReasoning = message->find("reasoning_content");
    const json::Value* newReasoning = rewritten->find("reasoning_content");
    fuzz::check(newReasoning && newReasoning->isString(), "a rewritten reply has no reasoning text");
    std::string expected(kNotice);
    if (oldReasoning && oldReasoning->isString()) {
        expected += "\n\n";
        expected += oldReasoning->asString();
    } else {
        expected += "\n";
    }
    fuzz::check(newReasoning->asString() == expected,
                "the reasoning text is not the notice in front of the old one");

    message->erase("reasoning_content");
    rewritten->erase("reasoning_content");
    fuzz::check(json::toCanonical(before) == json::toCanonical(after),
                "the rewrite changed more than the reasoning text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const int status = kStatuses[mode & 7];
    const std::string_view contentType = kContentTypes[(mode >> 3) & 7];
    const fuzz::SplitInput in = fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    fuzz::RecordingWriter client;
    NotifyWriter writer(client, std::string(kNotice));
    if (!contentType.empty()) writer.header().add("Content-Type", std::string(contentType));
    if (mode & 64) writer.header().add("Content-Length", std::to_string(in.whole.size()));
    if (status != 0) writer.writeHeader(status);
    for (std::string_view chunk : in.chunks) {
        fuzz::check(!writer.write(chunk), "a write failed although the client took it");
        fuzz::check(!writer.flush(), "a flush failed although the client took it");
    }

    const bool stream = contentType.find("text/event-stream") != std::string_view::npos;
    const bool heldBack = status == 200 && !stream;
    if (heldBack) {
        fuzz::check(client.heads == 0 && client.body.empty() && client.flushes == 0,
                    "part of a held-back reply reached the client before finish");
    }
    writer.finish();
    const std::string afterFinish = client.body;
    writer.finish();
    fuzz::check(client.body == afterFinish, "a second finish sent more");

    if (heldBack) {
        fuzz::check(client.heads == 1 && client.status == 200, "a held-back reply was not sent once with 200");
        fuzz::check(client.headersAtHead.get("Content-Length") == std::to_string(client.body.size()),
                    "a held-back reply went out with a wrong Content-Length");
        checkHeldBack(in.whole, client.body);
    } else if (status == 200) {
        fuzz::check(!client.headersAtHead.has("Content-Length"), "an event stream kept a Content-Length");
        fuzz::check(client.body == noticeEvent(kNotice) + std::string(in.whole),
                    "an event stream is not the notice event followed by the upstream's bytes");
    } else {
        fuzz::check(client.status == (status == 0 ? 200 : status), "the status did not pass through");
        fuzz::check(client.body == in.whole, "a reply that is not rewritten was changed");
    }
    return 0;
}
