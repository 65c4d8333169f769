#pragma once

#include <memory>
#include <optional>

#include "zemtraproxy/compression/chat_stage.hpp"
#include "zemtraproxy/front/client_reply.hpp"
#include "zemtraproxy/front/proxy_plan.hpp"
#include "zemtraproxy/replies/refusal_catcher.hpp"
#include "zemtraproxy/upstream/upstream_transfer.hpp"

namespace zemtra {

class Connection;

// One proxied request, from its plan to the end of its reply: the chat stage on a chat body
// read whole, the upstream transfer and the reply's wrappers. It runs on its connection's
// loop, but for the chat stage, which runs on the server's work pool meanwhile. Members go in
// reverse order of use: the transfer before the writers it writes through.
class Exchange {
public:
    Exchange(Connection& connection, ClientReply& reply);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Plans the request (taking its headers) and serves it.
    void start(IncomingRequest& request);
    // The connection was cut: the transfer stops.
    void abandon();
    // The client hung up while the exchange was busy.
    void clientLeft() { clientLeftEarly_ = chatStage_; }
    // A transfer runs, or the chat stage works.
    bool busy() const;
    void resumeReceiving();
    void resumeSending();

private:
    void readChatBody();
    void runChatStage();
    void endChatStage(ChatOutcome chatOutcome);
    void forward(ChatOutcome chatOutcome);
    void onForwarded(ForwardOutcome outcome);
    void startTransfer(ReplyWriter& writer);

    Connection& connection_;
    ClientReply& reply_;
    ProxyPlan plan_;
    std::optional<ProxiedReply> proxied_;
    // When the server may refuse the request for its signed reasoning: the refusal held back,
    // and the request to send once instead.
    std::optional<RefusalCatcher> catcher_;
    std::shared_ptr<ReasoningRetry> retry_;
    std::unique_ptr<UpstreamTransfer> transfer_;
    bool chatStage_ = false;        // the chat stage works on the request
    bool clientLeftEarly_ = false;  // the client hung up during it
};

}  // namespace zemtra
