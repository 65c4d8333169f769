#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/no_desktop.hpp"
#include <functional>
#include <memory>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/service/proxy_app.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra::test {

// The real proxy server on 127.0.0.1, its process log captured in a temporary file.
class ProxyUnderTest {
public:
    ProxyUnderTest();
    ~ProxyUnderTest();  // stops the server and sends the log back to standard error
    ProxyUnderTest(const ProxyUnderTest&) = delete;
    ProxyUnderTest& operator=(const ProxyUnderTest&) = delete;

    // Applies host 127.0.0.1, these upstreams and the port; port 0 picks a free one.
    void configure(UpstreamMap upstreams, std::int64_t port = 0);
    // Keeps host and port, replaces the upstreams: the running server sees them at once.
    void setUpstreams(UpstreamMap upstreams);
    Error start();
    void stop() { server_.Stop(); }

    Server& server() { return server_; }
    // The page service over the server, on a desktop with nothing of its own.
    ProxyApp& app() { return app_; }
    std::uint16_t port() const { return server_.boundPort(); }
    TrafficCounters& counters() { return server_.context().statistics.counters; }
    // The server's summarizer: the upstream's model until a test sets a callable.
    CallbackSummarizer& summarizer() { return *summarizer_; }
    // Changes tuning values of the active settings, until the next configure.
    void tune(const std::function<void(TuningValues&)>& change);

    // Lines as written, with their time stamps.
    std::vector<std::string> logLines() const;
    // Lines without the "YYYY/MM/DD HH:MM:SS " stamp.
    std::vector<std::string> logMessages() const;
    // True when a message containing `fragment` appears within the timeout.
    bool waitForLog(std::string_view fragment, Timeout timeout = 5s) const;

private:
    std::shared_ptr<CallbackSummarizer> summarizer_ = std::make_shared<CallbackSummarizer>();
    Server server_{summarizer_};
    NoDesktop desktop_;
    ProxyApp app_{server_, desktop_};
    Config config_;
    bool portPicked_ = false;
    std::string logPath_;
};

// The "total_tokens" figure of a /health body; -1 without one.
std::int64_t healthTotalTokens(const std::string& healthBody);

// Each test gets the proxy running in front of two mock upstreams, "default" and "local".
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The active upstreams of the fixture: "default" and "local".
    UpstreamMap fixtureUpstreams() const;
    // The running proxy's listener and the fixture's upstreams, for a test to add its settings
    // to and apply.
    Config fixtureConfig() const;
    HttpResponse send(const HttpRequest& request, Timeout timeout = 10s) {
        return fetch(proxy.port(), request, timeout);
    }

    ProxyUnderTest proxy;  // declared first so it outlives the upstreams it waits on
    MockUpstream defaultUpstream;
    MockUpstream localUpstream;
};

}  // namespace zemtra::test
