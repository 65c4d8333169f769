/*
 * Pushes the bytes of one upstream reply through a Beast parser whose callbacks hand status,
 * fields and body straight to a ReplyRelay. feed() calls put() until the bytes run out, more are
 * needed or the reply ends, and starts a fresh parser after each interim head. A refusal by the
 * relay comes back through the callbacks as an error code and ends the reading as Failed. close()
 * decides what the end of the stream means for the reply, and keepAlive() questions the parser
 * that read the final head.
 */
#include "zemtraproxy/upstream/http1/reply_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace zemtra {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// All header lines of one reply head together, as libcurl allows; also the most held back
// at any time later (a chunk line or the trailers), which Beast does not limit itself.
constexpr std::uint32_t kHeadLimit = 100 * 1024;

// No copy: the view lasts only as long as the parser's callback, so the relay copies the fields it
// stores.
std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Beast's parser, handing each part of the reply to the relay as it is parsed.
class ReplyReader::Parser final : public http::basic_parser<false> {
public:
    Parser(ReplyRelay& relay, bool headRequest) : relay_(relay) {
        header_limit(kHeadLimit);
        // Beast's default limit on a reply body would cut long downloads and streams.
        body_limit(boost::none);
        // One put() goes on from the head into the body instead of stopping between them.
        eager(true);
        // A reply to HEAD may declare a Content-Length without sending a body; the parser would
        // wait for it.
        if (headRequest) skip(true);
    }
    bool interim() const { return interim_; }

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int status, boost::beast::string_view, int, error_code&) override {
        interim_ = status >= 100 && status < 200;
        relay_.beginHead(status);
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        // Setting ec stops put(). The relay keeps its own reason, which its finish() prefers to
        // this code's message.
        if (!relay_.field(view(name), view(value))) ec = http::error::bad_field;
    }
    void on_header_impl(error_code& ec) override {
        if (!relay_.endHead()) ec = http::error::bad_field;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        if (!relay_.body(view(body))) ec = boost::asio::error::broken_pipe;
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    ReplyRelay& relay_;
    bool interim_ = false;
};

ReplyReader::ReplyReader(ReplyRelay& relay, bool headRequest) : relay_(relay), headRequest_(headRequest) { next(); }

ReplyReader::~ReplyReader() = default;

// started_ stays set across parsers, so close() can tell a silent upstream from one that sent only
// an interim head.
void ReplyReader::next() { parser_ = std::make_unique<Parser>(relay_, headRequest_); }

ReplyReader::State ReplyReader::feed(std::string_view bytes, std::size_t& used) {
    used = 0;
    if (!bytes.empty()) started_ = true;
    while (used < bytes.size()) {
        error_code ec;
        const std::size_t n = parser_->put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        // An unfinished line or head is not counted in `used`, so the caller must offer those
        // bytes again.
        if (ec == http::error::need_more) break;
        if (ec) {
            error_ = ec == http::error::header_limit ? "the reply head is too long" : "invalid reply: " + ec.message();
            return State::Failed;
        }
        if (parser_->is_done()) {
            // Bytes behind the end of the reply stay outside `used`. After an interim head the
            // loop goes on instead: a 103 and the 200 behind it may share one buffer.
            if (!parser_->interim()) return State::Done;
            next();
        } else if (n == 0) {
            // Without progress or an error, another round would repeat the same call forever.
            break;
        }
    }
    // Exactly 102400 bytes left over still pass; one more fails.
    if (bytes.size() - used > kHeadLimit) {
        error_ = "a chunk line or the trailers of the reply are too long";
        return State::Failed;
    }
    return State::More;
}

ReplyReader::State ReplyReader::close() {
    if (!started_) {
        error_ = "empty reply from the upstream";
        return State::Failed;
    }
    if (!parser_->got_some()) {  // a fresh parser after an interim head
        error_ = "the reply head was cut off";
        return State::Failed;
    }
    error_code ec;
    // The close can end only a body without length or chunks. With Content-Length 10 and 4 bytes
    // received, put_eof() reports an error.
    parser_->put_eof(ec);
    if (!ec && parser_->is_done() && relay_.headSent()) return State::Done;
    error_ = !parser_->is_header_done() ? "the reply head was cut off" : "the upstream closed the connection mid-reply";
    return State::Failed;
}

// is_done() comes first because the other two need a parsed head. A reply that ended by the close
// leaves no connection to reuse.
bool ReplyReader::keepAlive() const { return parser_->is_done() && parser_->keep_alive() && !parser_->need_eof(); }

}  // namespace zemtra
