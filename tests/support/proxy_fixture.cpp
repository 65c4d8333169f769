/*
 * Runs the proxy server inside the test process, with its log going to a temporary file that the
 * log helpers read back. ProxyUnderTest keeps the last applied Config, so upstreams can be swapped
 * without losing host and port; configure() has to come before start(). ProxyTest wires it to two
 * mock upstreams around each test.
 */
#include "support/proxy_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"

namespace zemtra::test {

ProxyUnderTest::ProxyUnderTest() {
    // A name of its own: tests run in parallel processes.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zemtra-proxy-test-" + std::to_string(std::random_device{}()) +
                                                   std::to_string(std::random_device{}())))
            .string();
    const int fd = platform::openAppend(path);
    // If the file cannot be opened, logPath_ stays empty, the log output is left alone and
    // logLines() returns nothing.
    if (fd >= 0) {
        logPath_ = path;
        processLog().setOutput(fd);
    }
}

ProxyUnderTest::~ProxyUnderTest() {
    // Stopped first, so that whatever the server logs on its way down still goes to the file.
    server_.Stop();
    processLog().setOutput(-1);
    std::error_code ignored;
    if (!logPath_.empty()) std::filesystem::remove(logPath_, ignored);
}

void ProxyUnderTest::configure(UpstreamMap upstreams, std::int64_t port) {
    // Remembered for start(), which may move to another port only if the test did not ask for a
    // certain one.
    portPicked_ = port == 0;
    config_ = Config{};
    config_.Host = "127.0.0.1";
    config_.Port = portPicked_ ? freePort() : port;
    config_.Upstreams = std::move(upstreams);
    server_.Apply(config_);
}

void ProxyUnderTest::setUpstreams(UpstreamMap upstreams) {
    config_.Upstreams = std::move(upstreams);
    server_.Apply(config_);
}

void ProxyUnderTest::tune(const std::function<void(TuningValues&)>& change) {
    ActiveSettings& active = server_.context().settings;
    // Changes a copy and publishes it as a new object, so the settings already in use are not
    // altered in place. config_ is not touched.
    Settings settings = *active.snapshot();
    change(settings.tuning);
    active.publish(std::make_shared<const Settings>(std::move(settings)));
}

Error ProxyUnderTest::start() {
    Error error = server_.Start();
    // A port picked free can be taken by a parallel test before the listen; pick again.
    for (int retry = 0; error && portPicked_ && retry < 3 && !server_.Running(); ++retry) {
        // The upstreams are passed by value, so they are copied before configure() resets config_.
        // The default port 0 picks a new port and keeps portPicked_ true for the next round.
        configure(*config_.Upstreams);
        error = server_.Start();
    }
    return error;
}

std::vector<std::string> ProxyUnderTest::logLines() const {
    std::vector<std::string> lines;
    std::ifstream file(logPath_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ProxyUnderTest::logMessages() const {
    constexpr std::size_t kStamp = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
    std::vector<std::string> messages;
    // The stamp is 20 characters long; a shorter line is kept whole.
    for (auto& line : logLines()) messages.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    return messages;
}

bool ProxyUnderTest::waitForLog(std::string_view fragment, Timeout timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each pass reads the whole file again, so a message logged before the call counts as
        // well.
        for (const auto& message : logMessages()) {
            if (message.find(fragment) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::int64_t healthTotalTokens(const std::string& healthBody) {
    const std::string key = "\"total_tokens\":";
    const std::size_t at = healthBody.find(key);
    // In {"total_tokens":42} the key is found at 1 and has 15 characters, so parsing starts at 16
    // and stops at the brace, giving 42.
    return at == std::string::npos ? -1 : std::stoll(healthBody.substr(at + key.size()));
}

UpstreamMap ProxyTest::fixtureUpstreams() const {
    return {{"default", defaultUpstream.url()}, {"local", localUpstream.url()}};
}

Config ProxyTest::fixtureConfig() const {
    Config config;
    config.Host = "127.0.0.1";
    // The port actually bound, so the proxy must be running when this is called.
    config.Port = proxy.port();
    config.Upstreams = fixtureUpstreams();
    return config;
}

void ProxyTest::SetUp() {
    proxy.configure(fixtureUpstreams());
    const Error error = proxy.start();
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown(), which
    // then prints the log.
    ASSERT_FALSE(error) << error.message();
    ASSERT_NE(proxy.port(), 0);
}

void ProxyTest::TearDown() {
    // Stopping before the log is printed lets the output include the shutdown.
    proxy.stop();
    if (HasFailure()) {
        std::cerr << "--- proxy log ---\n";
        for (const auto& line : proxy.logLines()) std::cerr << line << "\n";
    }
}

}  // namespace zemtra::test
