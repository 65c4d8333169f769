// The upstream reply path over arbitrary bytes: ReplyReader feeding a ReplyRelay that writes
// into a real ClientReply, the bytes arriving in pieces as a socket delivers them, each fed
// after what the reader left of the one before. The same bytes are then read again in one
// piece: where the reads were cut must not change the outcome, the status or the body bytes
// passed on.
//
// Input: one flag byte, then the split layout of split_input.hpp. Flag byte, low bits first:
//   bit 0     the request was a HEAD
//   bit 1     the upstream closes after its last byte (else the read fails with a reset)
//   bit 2     trickle: each piece arrives further cut into slices of 1 to 8 bytes (bits 3-5)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.hpp"
#include "quiet_log.hpp"
#include "split_input.hpp"
#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/upstream/http1/reply_reader.hpp"
#include "zemtraproxy/upstream/reply_relay.hpp"

using namespace zemtra;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The reader's head limit. Whatever it waits on (a head, a chunk line, trailers) must fit in
// it, or the transport's buffer grows for as long as the upstream keeps sending.
constexpr std::size_t kHeldBackLimit = 100 * 1024;

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkFields(const Headers& fields, std::string_view where) {
    for (const auto& [name, value] : fields) {
        fuzz::check(!hasLineBreakOrNul(name) && !hasLineBreakOrNul(value), where);
    }
}

// The client's connection, kept whole.
class StringOutput final : public ClientOutput {
public:
    Error send(std::string& bytes) override {
        sent.append(bytes);
        bytes.clear();
        return {};
    }
    std::string sent;
};

// Between relay and ClientReply: keeps what the relay handed on and checks every field
// before it is framed for the client.
class Tap final : public ReplyWriter {
public:
    explicit Tap(ReplyWriter& inner) : inner_(inner) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int code) override {
        ++heads;
        if (status == 0) status = code;
        checkFields(inner_.header(), "a head field for the client holds CR, LF or NUL");
        inner_.writeHeader(code);
    }
    Error write(std::string_view bytes) override {
        body.append(bytes);
        return inner_.write(bytes);
    }
    Error flush() override { return inner_.flush(); }
    void writeTrailers(const Headers& trailers) override {
        checkFields(trailers, "a trailer for the client holds CR, LF or NUL");
        inner_.writeTrailers(trailers);
    }

    int status = 0;
    int heads = 0;
    std::string body;

private:
    ReplyWriter& inner_;
};

struct Run {
    ForwardOutcome outcome = ForwardOutcome::CloseConnection;
    int status = 0;     // of the head the relay wrote, 0 without one
    std::string body;   // as the relay handed it on
    std::string client; // the bytes the client received
};

// One transfer, fed piece by piece as PlainTransfer does with its read buffer.
Run transfer(const std::vector<std::string_view>& pieces, bool headRequest, bool closes) {
    StringOutput output;
    ClientReply reply(output, 11, headRequest, true, [] { return true; });
    Tap tap(reply);
    ReplyRelay relay(tap, "fuzz");
    ReplyReader reader(relay, headRequest);

    std::string buffer;  // read but not yet taken by the reader
    auto state = ReplyReader::State::More;
    for (const std::string_view piece : pieces) {
        buffer.append(piece);
        if (buffer.empty()) continue;
        std::size_t used = 0;
        state = reader.feed(buffer, used);
        fuzz::check(used <= buffer.size(), "feed took more bytes than it was given");
        buffer.erase(0, used);
        if (state != ReplyReader::State::More) break;
        fuzz::check(buffer.size() <= kHeldBackLimit, "the reader holds back more than a head's worth of bytes");
        if (!buffer.empty()) {
            // What it left must be waiting for more; else a reply that has fully arrived
            // would stall until the upstream sends again.
            std::size_t again = 0;
            fuzz::check(reader.feed(buffer, again) == ReplyReader::State::More && again == 0,
                        "the reader left bytes it takes once fed them again");
        }
        fuzz::check(relay.flushHead(), "flushing the head failed although the client took it");
    }

    std::string error;
    if (state == ReplyReader::State::More && closes) state = reader.close();
    if (state == ReplyReader::State::More) {
        error = "reading the reply: Connection reset by peer";
    } else if (state == ReplyReader::State::Failed) {
        error = reader.error();
        fuzz::check(!error.empty(), "the reader failed without a reason");
    }

    Run run;
    run.outcome = relay.finish(error);
    if (run.outcome != ForwardOutcome::CloseConnection) {
        fuzz::check(!reply.finish(), "finishing the client reply failed although the client took it");
    }
    fuzz::check(tap.heads <= 1, "the client got more than one head");
    run.status = tap.status;
    run.body = std::move(tap.body);
    run.client = std::move(output.sent);
    return run;
}

// The client's side of the connection: Beast's parser keeping what it reads. Its own message
// container throws on a field value over 64 KiB, which a head within the reader's limit may
// carry, so the fields go into our Headers.
class ClientParser final : public http::basic_parser<false> {
public:
    explicit ClientParser(bool headRequest) {
        header_limit(8u << 20);
        body_limit(boost::none);
        eager(true);
        if (headRequest) skip(true);
    }

    unsigned status = 0;
    Headers fields;  // of the head and the trailers
    std::string body;

private:
    using string_view = boost::beast::string_view;
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view, int, error_code&) override { status = static_cast<unsigned>(code); }
    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        fields.add(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view bytes, error_code&) override {
        body.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
        return on_body_impl(bytes, ec);
    }
    void on_finish_impl(error_code&) override {}
};

void checkClient(const Run& run, bool headRequest) {
    ClientParser client(headRequest);
    std::size_t used = 0;
    error_code ec;
    while (used < run.client.size() && !client.is_done()) {
        used += client.put(boost::asio::const_buffer(run.client.data() + used, run.client.size() - used), ec);
        if (ec) break;  // need_more: the rest is an unfinished part
    }
    if (run.outcome == ForwardOutcome::CloseConnection) {
        const bool prefix = (!ec || ec == http::error::need_more) && (!client.is_done() || used == run.client.size());
        fuzz::check(prefix, "a broken-off reply sent the client bytes that are not the start of a response");
        return;
    }
    fuzz::check(!ec && client.is_done() && used == run.client.size(),
                "the client did not get exactly one whole response");
    checkFields(client.fields, "the client read a field holding CR, LF or NUL");
    if (run.outcome == ForwardOutcome::ErrorReply) {
        fuzz::check(client.status == 502, "the error reply is not a 502");
        fuzz::check(client.fields.get("Content-Type") == "application/json", "the error reply is not application/json");
        return;
    }
    fuzz::check(client.status == static_cast<unsigned>(run.status),
                "the client got another status than the relay wrote");
    if (!headRequest) {
        fuzz::check(client.body == run.body, "the client got another body than the relay passed on");
    }
}

std::vector<std::string_view> trickled(const std::vector<std::string_view>& chunks, std::size_t slice) {
    std::vector<std::string_view> pieces;
    for (std::string_view chunk : chunks) {
        do {
            pieces.push_back(chunk.substr(0, slice));
            chunk.remove_prefix(std::min(slice, chunk.size()));
        } while (!chunk.empty());
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceProcessLog();  // every failed reply logs a line
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const bool headRequest = flags & 1;
    const bool closes = flags & 2;
    const fuzz::SplitInput in = fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::vector<std::string_view> pieces = (flags & 4) ? trickled(in.chunks, ((flags >> 3) & 7) + 1) : in.chunks;

    const Run split = transfer(pieces, headRequest, closes);
    checkClient(split, headRequest);

    const Run whole = transfer({in.whole}, headRequest, closes);
    fuzz::check(whole.outcome == split.outcome, "cutting the reads changed the outcome");
    fuzz::check(whole.status == split.status, "cutting the reads changed the status");
    // An error reply's text may name another fault: a bad start line shows only once the
    // whole head has come, so a cut-off one reads as cut off.
    if (split.outcome != ForwardOutcome::ErrorReply) {
        fuzz::check(whole.body == split.body, "cutting the reads changed the body");
    }
    return 0;
}
