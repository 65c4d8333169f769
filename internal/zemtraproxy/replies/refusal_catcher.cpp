/*
 * Keeps a 400 reply away from the client until its owner decides what to do with it. Headers
 * gather in the catcher's own set until pass() copies them to the inner writer and sends the head.
 * Body and trailers of a held reply wait until release() sends them in order.
 */
#include "zemtraproxy/replies/refusal_catcher.hpp"

namespace zemtra {

namespace {

constexpr std::size_t kHeldBytes = 64 * 1024;

}  // namespace

void RefusalCatcher::pass(int status) {
    passing_ = true;
    Headers& out = inner_.header();
    for (const auto& [name, value] : headers_) out.add(name, value);
    inner_.writeHeader(status);
}

void RefusalCatcher::writeHeader(int status) {
    if (headWritten_) return;
    headWritten_ = true;
    if (status == 400) {
        holding_ = true;
        return;
    }
    pass(status);
}

Error RefusalCatcher::write(std::string_view bytes) {
    if (!headWritten_) writeHeader(200);
    if (!holding_) return inner_.write(bytes);
    held_.append(bytes);
    // Exactly 65536 bytes are still held; one more sends everything on, and later writes go
    // straight through.
    if (held_.size() <= kHeldBytes) return {};
    // No refusal of the kind is this long.
    release();
    return {};
}

Error RefusalCatcher::flush() { return holding_ ? Error() : inner_.flush(); }

void RefusalCatcher::writeTrailers(const Headers& trailers) {
    if (!holding_) return inner_.writeTrailers(trailers);
    trailers_ = trailers;  // the reply's end, held with it
    ended_ = true;
}

void RefusalCatcher::release() {
    if (!holding_) return;
    holding_ = false;
    pass(400);
    if (!held_.empty()) (void)inner_.write(held_);
    held_.clear();
    if (ended_) inner_.writeTrailers(trailers_);
}

}  // namespace zemtra
