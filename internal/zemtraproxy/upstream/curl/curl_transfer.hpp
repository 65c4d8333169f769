#pragma once

#include <memory>
#include <string>

#include "zemtraproxy/upstream/upstream_transfer.hpp"
#include "zemtraproxy/upstream/curl/upstream_multi.hpp"

namespace zemtra {

// A transfer through libcurl on a loop's multi handle: for https upstreams (TLS, HTTP/2)
// and those reached through an outgoing proxy.
class CurlTransfer final : public UpstreamTransfer, private TransferListener {
public:
    CurlTransfer(UpstreamMulti& multi, const OutgoingRequest& request, ReplyWriter& out, ClientSide& client,
                 std::string upstreamName);
    ~CurlTransfer() override;
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    void start(Done done) override;
    bool running() const override { return running_; }
    void abandon() override;
    void resumeReceiving() override;
    void resumeSending() override;

    // The state libcurl's callbacks work on.
    struct CallbackState;

private:
    void transferDone(int curlCode) override;
    void roundEnded() override;
    void applyPause();

    UpstreamMulti& multi_;
    CURL* easy_;
    std::unique_ptr<CallbackState> state_;
    Done done_;
    bool running_ = false;
};

}  // namespace zemtra
