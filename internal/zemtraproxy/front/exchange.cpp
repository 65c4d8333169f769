#include "zemtraproxy/front/exchange.hpp"

#include <algorithm>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/reasoning_refusal.hpp"
#include "zemtraproxy/front/connection.hpp"
#include "zemtraproxy/front/event_loop.hpp"
#include "zemtraproxy/front/server_context.hpp"
#include "zemtraproxy/upstream/error_reply.hpp"

namespace zemtra {

Exchange::Exchange(Connection& connection, ClientReply& reply) : connection_(connection), reply_(reply) {}

void Exchange::start(IncomingRequest& request) {
    EventLoop& loop = connection_.loop();
    plan_ = planProxied(request, loop.server().settings.snapshot());
    if (plan_.upgrade) {
        loop.server().statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
        connection_.upgrade(plan_.outgoing, plan_.requestTarget, plan_.upstreamName);
    } else if (plan_.holdsBody()) {
        // The body grows as it arrives: its claimed length may be a lie, and is never reserved.
        readChatBody();
    } else {
        forward({});
    }
}

void Exchange::readChatBody() {
    connection_.readWholeBody(plan_.body, [this](bool complete) {
        // A body cut short, or whose chunked framing broke off, is no request: nothing of it
        // goes upstream.
        if (!complete) return connection_.refuse("400 Bad Request");
        runChatStage();
    });
}

void Exchange::runChatStage() {
    // The chat stage may wait minutes for a summary: it runs on the server's work pool, and
    // the connection only watches its client meanwhile.
    auto self = connection_.shared_from_this();
    EventLoop& loop = connection_.loop();
    chatStage_ = true;
    const bool started = loop.offload([this, self, &loop] {
        const CompressionContext context = loop.server().compression(*plan_.settings);
        transformRequestAsync(plan_.kind->format, plan_.body, plan_.outgoing.method, plan_.path, plan_.query,
                              plan_.outgoing.clientHeaders, plan_.upstream, context, loop.poolExecutor(), loop.exiting(),
                              [this, self, &loop](ChatOutcome outcome) {
                                  loop.post([this, self, outcome = std::move(outcome)]() mutable {
                                      endChatStage(std::move(outcome));
                                  });
                              });
    });
    if (!started) {
        chatStage_ = false;
        forward({});
    }
}

void Exchange::endChatStage(ChatOutcome chatOutcome) {
    chatStage_ = false;
    // The periodic check may not have come round since the client left.
    if (!connection_.aborted() && connection_.peerGone()) {
        clientLeftEarly_ = true;
        connection_.abort();
    }
    forward(std::move(chatOutcome));
}

void Exchange::forward(ChatOutcome chatOutcome) {
    ServerContext& server = connection_.loop().server();
    if (connection_.aborted()) {
        if (clientLeftEarly_) {
            // Gone while its request was being prepared: nothing goes upstream, and the request
            // ends as any whose client left before the reply came.
            server.statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
            writeUpstreamError(reply_, plan_.upstreamName, "client gone before the reply came");
        }
        return;
    }
    plan_.attachBody();
    retry_ = std::move(chatOutcome.retry);
    proxied_.emplace(reply_, plan_, std::move(chatOutcome), server.statistics);
    server.statistics.counters.Requests.fetch_add(1, std::memory_order_relaxed);
    if (retry_) {
        catcher_.emplace(proxied_->writer());
        return startTransfer(*catcher_);
    }
    startTransfer(proxied_->writer());
}

void Exchange::startTransfer(ReplyWriter& writer) {
    transfer_ = connection_.loop().transfer(plan_.outgoing, writer, connection_.clientSide(), plan_.upstreamName);
    transfer_->start([this](ForwardOutcome outcome) { onForwarded(outcome); });
}

void Exchange::onForwarded(ForwardOutcome outcome) {
    if (catcher_ && catcher_->holding()) {
        if (outcome == ForwardOutcome::Complete && retry_ &&
            isReasoningRefusal(plan_.kind->format, 400, catcher_->heldBody())) {
            // The server refused the signed reasoning the request held or left out: the turn goes
            // once more the other way, and the refusal never reaches the client. The transfer
            // may be replaced from inside its own end.
            logLine("POST " + plan_.path + ": the server refused the request for its signed reasoning; sending it once more");
            const std::shared_ptr<ReasoningRetry> retry = std::move(retry_);
            plan_.body = std::move(retry->body);
            if (retry->refused) retry->refused();
            catcher_.reset();  // its transfer is over
            return startTransfer(proxied_->writer());
        }
        catcher_->release();
    }
    proxied_->finish(outcome);
    connection_.endReply(outcome == ForwardOutcome::CloseConnection);
}

void Exchange::abandon() {
    if (transfer_) transfer_->abandon();
}

bool Exchange::busy() const { return chatStage_ || (transfer_ && transfer_->running()); }

void Exchange::resumeReceiving() {
    if (transfer_) transfer_->resumeReceiving();
}

void Exchange::resumeSending() {
    if (transfer_) transfer_->resumeSending();
}

}  // namespace zemtra
