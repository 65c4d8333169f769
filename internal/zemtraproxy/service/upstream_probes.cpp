/*
 * Tests an upstream with real HTTP requests and reports failures in the result's error text.
 * TestUpstream() asks for the model list at two possible paths. SendTestMessage() runs that same
 * test first, takes the first model listed and posts one short chat request, either straight to
 * the upstream or through the local proxy. The caller's stop token is passed to each request, so
 * one signal covers a whole probe.
 */
#include "zemtraproxy/service/upstream_probes.hpp"

#include <string>
#include <vector>

#include "zemtraproxy/base/text_cuts.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/service/probe_urls.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/upstream/chat_reply.hpp"
#include "zemtraproxy/upstream/curl/blocking_client.hpp"

namespace zemtra {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by every test message: its connections are kept for the next one.
BlockingClient& testClient() {
    // Built on first use, which the language makes safe when several threads arrive at once.
    // Redirects are not followed, so one comes back as an ordinary reply that statusError() can
    // describe.
    static BlockingClient client({.timeout = kTestMessageTimeout, .followRedirects = false});
    return client;
}

std::int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// When the reply head came, or now for a request that failed.
Clock::time_point headTime(const HttpReply& reply, const Error& error) {
    // A default time point means no head time was recorded; subtracting the start from it would
    // give a meaningless latency.
    return error || reply.headArrived == Clock::time_point{} ? Clock::now() : reply.headArrived;
}

// A redirect says where to: the page shows it instead of landing there silently.
std::string statusError(const HttpReply& reply, std::size_t characters) {
    // A 404 gives "HTTP 404: " and the start of the body; with a location, the redirect target
    // stands between the two.
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.location.empty()) text += " redirect to " + displayUrl(reply.location);
    return text + ": " + std::string(leadingCharacters(reply.body, characters));
}

// {"data": [{"id": ...}, ...]}; an entry without an id lists an empty one.
Error decodeModelList(std::string_view body, std::vector<std::string>& models) {
    json::Value root;
    if (Error error = json::parse(body, root)) return error;
    // A bare null counts as an empty list, not as bad JSON, so the upstream test passes with no
    // models.
    if (root.isNull()) return {};
    json::RecordDecoder list(root);
    std::vector<const json::Value*> entries;
    list.records("data", entries);
    // The decoder keeps its error until asked, so it must be checked before the entries are used.
    if (list.error()) return list.error();
    for (const json::Value* entry : entries) {
        std::string id;
        if (!entry->isNull()) {
            json::RecordDecoder decode(*entry);
            decode.text("id", id);
            if (decode.error()) return decode.error();
        }
        models.push_back(std::move(id));
    }
    return {};
}

std::string testMessageBody(const std::string& model) {
    json::Object message;
    message.set("content", "Reply with exactly: pong");
    message.set("role", "user");
    json::Object body;
    body.set("messages", json::Array{json::Value(std::move(message))});
    body.set("model", model);
    // Asks for one complete JSON body, which readChatReply() is then given whole.
    body.set("stream", false);
    return json::toCanonical(json::Value(std::move(body)));
}

}  // namespace

UpstreamTest TestUpstream(std::string_view url, std::stop_token stop) {
    UpstreamTest result;
    const std::string base = trimUpstreamUrl(url);
    if (base.empty()) {
        result.Error = "empty URL";
        return result;
    }
    BlockingClient client({.timeout = kModelListTimeout, .followRedirects = false});
    for (const std::string_view path : {"/v1/models", "/models"}) {
        HttpRequest request;
        request.url = base + std::string(path);
        request.bodyCap = kModelListCap;
        HttpReply reply;
        const auto sent = Clock::now();
        const Error error = client.send(request, reply, stop);
        // Measured anew for each path, so the result holds the latency of the last request and not
        // the sum.
        result.LatencyMs = millisecondsBetween(sent, headTime(reply, error));
        // A request that failed without a usable reply ends the test; the second path is only for
        // an upstream that answered with another status.
        if (error) {
            result.Error = error.message();
            return result;
        }
        if (reply.status == 200) {
            // Set for a 200 alone: after other replies Status stays 0 and the number appears in
            // the error text.
            result.Status = 200;
            if (Error bad = decodeModelList(reply.body, result.Models)) {
                // Entries decoded before the bad one are already in the list, so it is emptied to
                // keep a failed test from showing part of it.
                result.Models.clear();
                result.Error = "invalid JSON from " + std::string(path) + ": " + bad.message();
                return result;
            }
            result.OK = true;
            // Removes the message left by the first path when the second one succeeds.
            result.Error.clear();
            return result;
        }
        result.Error = statusError(reply, 200);
    }
    return result;
}

MessageTest SendTestMessage(std::string_view name, std::string_view url, bool viaProxy, const Server& proxy,
                            std::stop_token stop) {
    MessageTest result;
    result.ViaProxy = viaProxy;
    const std::string trimmed = trimUpstreamUrl(url);
    if (trimmed.empty()) {
        result.Error = "no URL configured for " + std::string(name);
        return result;
    }
    // The list is fetched straight from the upstream even for a test through the proxy, so an
    // unreachable upstream is reported before the proxy is looked at.
    const UpstreamTest listed = TestUpstream(trimmed, stop);
    if (!listed.OK) {
        result.Error = "cannot list models: " + listed.Error;
        return result;
    }
    if (listed.Models.empty()) {
        result.Error = std::string(name) + " lists no models";
        return result;
    }
    result.Model = listed.Models.front();

    std::string base = trimmed;
    if (viaProxy) {
        // The proxy may stop right after this check; the request then fails on its own.
        if (!proxy.Running()) {
            result.Error = "proxy is not running \u2014 start it first";
            return result;
        }
        base = proxyBase(proxyLoopbackAddr(proxy.Addr()), name);
    }

    HttpRequest request;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = testMessageBody(result.Model);
    request.bodyCap = kChatReplyCap;
    HttpReply reply;
    // Chosen from the upstream's own URL even when the request goes through the proxy, because the
    // proxy's address says nothing of the upstream's path.
    const auto paths = chatPathOrder(trimmed);
    // Started once, before the loop, so the latency includes a first path that was refused, unlike
    // in TestUpstream().
    const auto started = Clock::now();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        request.url = base + std::string(paths[i]);
        const Error error = testClient().send(request, reply, stop);
        if (error) {
            result.LatencyMs = millisecondsBetween(started, Clock::now());
            result.Error = error.message();
            return result;
        }
        const bool last = i + 1 == paths.size();
        // Only 404 and 405 suggest a wrong path. Another status, such as 401 or 500, is taken as
        // the answer, and so is a 404 from the last path, which the status check below reports.
        if (!last && (reply.status == 404 || reply.status == 405)) continue;
        break;
    }
    // The loop is left this way only after a request without an error, hence the empty error
    // passed here.
    result.LatencyMs = millisecondsBetween(started, headTime(reply, {}));

    if (reply.status != 200) {
        result.Error = statusError(reply, 300);
        return result;
    }
    ChatReply answer;
    if (Error bad = readChatReply(reply.body, answer)) {
        result.Error = "invalid JSON response: " + bad.message();
    } else if (answer.choices == 0) {
        result.Error = "response contained no choices";
    } else {
        // Success depends on a choice being there, not on its wording: a reply other than "pong",
        // or an empty one, still passes.
        result.Reply = std::move(answer.text);
        result.OK = true;
    }
    return result;
}

}  // namespace zemtra
