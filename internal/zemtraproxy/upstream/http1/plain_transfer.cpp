#include "zemtraproxy/upstream/http1/plain_transfer.hpp"

#include <charconv>

#include <boost/asio/error.hpp>

#include "zemtraproxy/upstream/error_reply.hpp"
#include "zemtraproxy/upstream/request_fields.hpp"
#include "zemtraproxy/upstream/http1/reply_reader.hpp"

namespace zemtra {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// Request body bytes taken from the client for one write.
constexpr std::size_t kBodyPiece = 64 * 1024;

// "host[:port]" as written in a URL, IPv6 in brackets, split for connecting.
void splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
    std::size_t colon = std::string_view::npos;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        host = hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
            colon = close + 1;
        }
    } else {
        colon = hostPort.rfind(':');
        host = hostPort.substr(0, colon);
    }
    port = colon == std::string_view::npos || colon + 1 == hostPort.size() ? "80" : hostPort.substr(colon + 1);
}

// The request head: the client's fields without hop-by-hop ones, our Host and framing. A body
// streamed from the client keeps its declared length (bodyLength), or goes chunked (-1).
std::string requestHead(const OutgoingRequest& request, std::int64_t bodyLength) {
    std::string head;
    head.reserve(512);
    head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    forEachForwardedField(request.clientHeaders, request.clientAddress,
                          [&](std::string_view name, std::string_view value) {
                              head.append(name).append(": ").append(value).append("\r\n");
                          });
    head.append("Host: ").append(request.host).append("\r\n");
    if (request.body) {
        head.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n");
    } else if (request.streamedBody && bodyLength >= 0) {
        head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
    } else if (request.streamedBody) {
        head.append("Transfer-Encoding: chunked\r\n");
    }
    head.append("\r\n");
    return head;
}

}  // namespace

PlainTransfer::PlainTransfer(LinkPool& pool, const OutgoingRequest& request, ReplyWriter& out, ClientSide& client,
                             std::string upstreamName)
    : pool_(pool), request_(request), client_(client), relay_(out, std::move(upstreamName)) {}

PlainTransfer::~PlainTransfer() { abandon(); }

void PlainTransfer::start(Done done) {
    done_ = std::move(done);
    running_ = true;
    chunked_ = request_.streamedBody && client_.bodyLength() < 0;
    head_ = requestHead(request_, client_.bodyLength());
    if (auto idle = pool_.take(request_.host)) {
        useLink(std::move(idle));
        sendRequest();
        receive();
    } else {
        connectFresh();
    }
}

void PlainTransfer::connectFresh() {
    useLink(pool_.fresh(request_.host));
    std::string host;
    std::string port;
    splitHostPort(request_.host, host, port);
    link_->connect(host, port, kConnectLimit);
}

void PlainTransfer::useLink(std::shared_ptr<UpstreamLink> link) {
    link_ = std::move(link);
    link_->use(*this);
    reader_ = std::make_unique<ReplyReader>(relay_, request_.method == "HEAD");
    writing_ = false;
    requestSent_ = false;
    bodyWaiting_ = false;
    replyStarted_ = false;
    sendError_.clear();
}

void PlainTransfer::onConnected(const std::string& error) {
    if (!error.empty()) {
        end(error);
        return;
    }
    sendRequest();
    receive();
}

void PlainTransfer::sendRequest() {
    writing_ = true;
    const asio::const_buffer body = request_.body ? asio::buffer(*request_.body) : asio::const_buffer();
    link_->write({asio::buffer(head_), body, {}});
}

// The next piece of a body streamed from the client, once the last one is written.
void PlainTransfer::sendBody() {
    piece_.resize(kBodyPiece);
    auto piece = client_.takeBody(piece_.data(), piece_.size());
    switch (piece.state) {
        case ClientSide::BodyState::Data: {
            const asio::const_buffer bytes(piece_.data(), piece.size);
            writing_ = true;
            if (!chunked_) {
                link_->write({bytes, {}, {}});
                return;
            }
            chunkHead_.resize(24);
            const auto [end, ec] = std::to_chars(chunkHead_.data(), chunkHead_.data() + 20, piece.size, 16);
            chunkHead_.resize(static_cast<std::size_t>(end - chunkHead_.data()));
            chunkHead_ += "\r\n";
            link_->write({asio::buffer(chunkHead_), bytes, asio::buffer("\r\n", 2)});
            return;
        }
        case ClientSide::BodyState::End:
            if (chunked_) {
                writing_ = true;
                requestSent_ = true;  // once this last chunk is written
                link_->write({asio::buffer("0\r\n\r\n", 5), {}, {}});
            } else {
                requestSent_ = true;
            }
            return;
        case ClientSide::BodyState::Wait: bodyWaiting_ = true; return;
        case ClientSide::BodyState::Failed: end(piece.error); return;
    }
}

void PlainTransfer::onWritten(const error_code& ec) {
    writing_ = false;
    if (ec) {
        if (!replyStarted_ && retry()) return;
        // The upstream may have answered before it stopped reading (a 413, say): sending
        // stops, and the reply, or the read's failure, ends the transfer.
        sendError_ = "sending the request: " + ec.message();
        return;
    }
    if (request_.streamedBody && !requestSent_) {
        sendBody();
    } else {
        requestSent_ = true;
    }
}

void PlainTransfer::resumeSending() {
    if (!running_ || !bodyWaiting_ || !sendError_.empty()) return;
    bodyWaiting_ = false;
    sendBody();
}

void PlainTransfer::receive() {
    if (!receivePaused_) link_->read();
}

void PlainTransfer::resumeReceiving() {
    if (!running_ || !receivePaused_) return;
    receivePaused_ = false;
    receive();
}

void PlainTransfer::onRead(const error_code& ec) {
    if (!parse()) return;
    if (!ec) {
        if (client_.congested()) {
            receivePaused_ = true;
        } else {
            receive();
        }
        return;
    }
    if (!replyStarted_ && retry()) return;
    if (!replyStarted_ && !sendError_.empty()) {
        end(sendError_);
    } else if (ec != asio::error::eof) {
        end("reading the reply: " + ec.message());
    } else if (reader_->close() == ReplyReader::State::Done) {
        replyEnded();  // a reply that runs until the close
    } else {
        end(reader_->error());
    }
}

// Hands the bytes read so far to the reader; ends the transfer with the reply or a fault, and
// then returns false: the transfer may be gone.
bool PlainTransfer::parse() {
    auto& buffer = link_->buffer();
    if (buffer.size() == 0) return true;
    replyStarted_ = true;
    std::size_t used = 0;
    const auto state = reader_->feed({static_cast<const char*>(buffer.data().data()), buffer.size()}, used);
    buffer.consume(used);
    switch (state) {
        case ReplyReader::State::Done: replyEnded(); return false;
        case ReplyReader::State::Failed: end(reader_->error()); return false;
        case ReplyReader::State::More: break;
    }
    if (relay_.flushHead()) return true;  // the head goes out even before its first body bytes
    end({});
    return false;
}

void PlainTransfer::replyEnded() {
    const bool reusable = requestSent_ && !writing_ && reader_->keepAlive() && link_->buffer().size() == 0 &&
                          link_->open();
    if (reusable) {
        pool_.give(std::move(link_));
    } else {
        dropLink();
    }
    end({});
}

// A pooled link the upstream had closed meanwhile: the request goes again on a fresh one,
// when nothing of the reply came and the body can be sent again.
bool PlainTransfer::retry() {
    if (retried_ || !link_ || !link_->reused() || replyStarted_) return false;
    if (request_.streamedBody && client_.bodyConsumed() > 0) return false;
    retried_ = true;
    dropLink();
    connectFresh();
    return true;
}

// The owner may destroy the transfer from inside `done`: nothing may follow it.
void PlainTransfer::end(const std::string& error) {
    dropLink();
    running_ = false;
    const ForwardOutcome outcome = relay_.finish(error);
    if (auto done = std::move(done_)) done(outcome);
}

void PlainTransfer::abandon() {
    if (!running_) return;
    running_ = false;
    dropLink();
}

void PlainTransfer::dropLink() {
    if (!link_) return;
    link_->release();
    link_->close();
    link_.reset();
}

}  // namespace zemtra
