#include "zemtraproxy/replies/notify_writer.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/replies/reply_decoder.hpp"

namespace zemtra {

namespace {

// The held-back reply with the notice put into its first message's reasoning text, or
// nothing when the body has no usable first message (or anything else goes wrong): the
// caller then sends the upstream's bytes as they came.
std::optional<std::string> rewriteReply(std::string_view body, std::string_view notice) {
    try {
        json::Value reply;
        if (parse(body, reply)) return std::nullopt;
        if (!reply.isObject()) return std::nullopt;
        json::Value* choices = reply.asObject().find("choices");
        if (choices == nullptr || !choices->isArray() || choices->asArray().empty()) return std::nullopt;
        json::Value& first = choices->asArray().front();
        if (!first.isObject()) return std::nullopt;
        json::Value* message = first.asObject().find("message");
        if (message == nullptr || !message->isObject()) return std::nullopt;

        json::Object& fields = message->asObject();
        const json::Value* old = fields.find("reasoning_content");
        std::string reasoning(notice);
        if (old != nullptr && old->isString()) {
            reasoning += "\n\n";
            reasoning += old->asString();
        } else {
            reasoning += "\n";
        }
        fields.set("reasoning_content", json::Value(std::move(reasoning)));
        return json::toCanonical(reply);
    } catch (const std::exception&) {
        // Out of memory on a huge reply: fall back to the bytes as sent.
        return std::nullopt;
    }
}

}  // namespace

std::string noticeEvent(std::string_view notice) {
    json::Object delta;
    delta.set("reasoning_content", json::Value(std::string(notice) + "\n\n"));
    delta.set("role", "assistant");

    json::Object choice;
    choice.set("delta", std::move(delta));
    choice.set("finish_reason", nullptr);
    choice.set("index", json::Value::number(0));

    json::Object chunk;
    chunk.set("choices", json::Array{json::Value(std::move(choice))});
    chunk.set("created", json::Value::number(0));
    chunk.set("id", "zemtra-proxy-notice");
    chunk.set("model", "zemtra-proxy");
    chunk.set("object", "chat.completion.chunk");

    std::string event = "data: ";
    json::writeCanonical(json::Value(std::move(chunk)), event);
    event += "\n\n";
    return event;
}

void NotifyWriter::writeHeader(int status) {
    status_ = status;
    if (status != 200) {
        inner_.writeHeader(status);
        return;
    }
    if (inner_.header().get("Content-Type").find("text/event-stream") == std::string_view::npos) {
        // A plain reply: hold the head and body back until finish() can rewrite them.
        bufMode_ = true;
        return;
    }
    // An encoded stream cannot take the notice event in front: it goes through as it came.
    if (contentCodingOf(inner_.header()) != ContentCoding::Identity) {
        inner_.writeHeader(200);
        return;
    }
    inner_.header().remove("Content-Length");
    inner_.writeHeader(200);
    // Nothing useful can be done about a failed notice; the upstream's events still follow.
    (void)inner_.write(noticeEvent(notice_));
}

Error NotifyWriter::write(std::string_view bytes) {
    if (bufMode_) {
        buf_.append(bytes);
        return {};
    }
    return inner_.write(bytes);
}

Error NotifyWriter::flush() {
    if (bufMode_) return {};
    return inner_.flush();
}

void NotifyWriter::writeTrailers(const Headers& trailers) { inner_.writeTrailers(trailers); }

void NotifyWriter::finish() {
    if (!bufMode_ || finished_) return;
    finished_ = true;

    std::optional<std::string> rewritten = rewriteReply(buf_, notice_);
    const std::string& body = rewritten ? *rewritten : buf_;

    inner_.header().set("Content-Length", std::to_string(body.size()));
    inner_.writeHeader(status_);
    // The client's connection is the only place to report a failure, and it just failed.
    (void)inner_.write(body);
    (void)inner_.flush();
}

}  // namespace zemtra
