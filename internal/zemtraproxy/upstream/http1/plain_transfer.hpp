#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/upstream/reply_relay.hpp"
#include "zemtraproxy/upstream/http1/link_pool.hpp"

namespace zemtra {

class ReplyReader;

// A transfer of our own over plain HTTP/1.1, for http upstreams reached without an outgoing
// proxy: the common case of a model server on this machine or the local network. Per
// request it costs a write and a read on a pooled connection and no more, where libcurl
// adds a liveness poll, a readiness poll and its set-up.
class PlainTransfer final : public UpstreamTransfer, private UpstreamLink::User {
public:
    // `request` stays valid while the transfer runs.
    PlainTransfer(LinkPool& pool, const OutgoingRequest& request, ReplyWriter& out, ClientSide& client,
                  std::string upstreamName);
    ~PlainTransfer() override;
    PlainTransfer(const PlainTransfer&) = delete;
    PlainTransfer& operator=(const PlainTransfer&) = delete;

    void start(Done done) override;
    bool running() const override { return running_; }
    void abandon() override;
    void resumeReceiving() override;
    void resumeSending() override;

private:
    void useLink(std::shared_ptr<UpstreamLink> link);
    void connectFresh();
    void onConnected(const std::string& error) override;
    void onRead(const boost::system::error_code& ec) override;
    void onWritten(const boost::system::error_code& ec) override;

    void sendRequest();
    void sendBody();
    void receive();
    bool parse();
    void replyEnded();
    bool retry();
    void end(const std::string& error);
    void dropLink();

    LinkPool& pool_;
    const OutgoingRequest& request_;
    ClientSide& client_;
    ReplyRelay relay_;
    Done done_;
    bool running_ = false;

    std::shared_ptr<UpstreamLink> link_;
    std::unique_ptr<ReplyReader> reader_;
    bool retried_ = false;
    bool replyStarted_ = false;  // a byte of the reply has come

    std::string head_;   // the request head
    std::string piece_;  // body bytes on their way, with chunk framing
    std::string chunkHead_;
    bool chunked_ = false;
    bool writing_ = false;
    bool bodyWaiting_ = false;  // for the client's next body bytes
    bool requestSent_ = false;
    bool receivePaused_ = false;
    std::string sendError_;  // sending failed; the read side ends the transfer
};

}  // namespace zemtra
