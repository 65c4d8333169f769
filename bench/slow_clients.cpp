// Clients that start a request and stop, against the real proxy in this process on 127.0.0.1:
// the memory they hold, whether a normal request is still served beside them, and when the
// proxy lets them go. Prints one line per figure.
//
//   zemtra_slow_clients [--deadline-ms N]
//
// Without --deadline-ms the proxy's own deadlines apply (a minute: the run takes about as
// long); with it, the head and body deadlines are N ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_fixture.hpp"

namespace {

using namespace zemtra;
using namespace zemtra::test;
using Clock = std::chrono::steady_clock;

// A memory figure of this process from /proc/self/status, in kB: "VmRSS" resident, "VmSize"
// mapped (what was reserved, touched or not).
long statusKb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}
long residentKb() { return statusKb("VmRSS"); }
long mappedKb() { return statusKb("VmSize"); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A chat request that claims 64 MiB of body and sends 10 bytes of it.
constexpr const char* kClaimsMuch =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 67108864\r\n\r\n0123456789";
constexpr const char* kHalfHead = "GET /v1/models HTTP/1.1\r\nHost: x\r\n";

std::vector<std::unique_ptr<HttpConnection>> openStalled(std::uint16_t port, int count, bool mixed) {
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<HttpConnection>(port);
        if (!client->sendRaw(mixed && i % 2 == 0 ? kHalfHead : kClaimsMuch)) {
            std::fprintf(stderr, "client %d: %s\n", i, client->error().c_str());
            std::exit(1);
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::chrono::milliseconds> deadline;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--deadline-ms" && i + 1 < argc) deadline = std::chrono::milliseconds(std::atol(argv[++i]));
    }
    MockUpstream upstream;
    upstream.setReply(Reply::text(200, "ok").header("Connection", "close"));
    ProxyUnderTest proxy;
    proxy.configure({{"default", upstream.url()}});
    if (deadline) proxy.server().setClientLimits({.requestHead = *deadline, .bodyProgress = *deadline});
    if (auto error = proxy.start()) {
        std::fprintf(stderr, "start: %s\n", error.message().c_str());
        return 1;
    }
    // One request first, so what the first one sets up is in the idle figure.
    (void)fetch(proxy.port(), {.method = "GET", .target = "/v1/models"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = residentKb();
    const long idleMapped = mappedKb();
    std::printf("resident, idle: %ld kB; mapped %ld kB\n", idle, idleMapped);

    {
        auto clients = openStalled(proxy.port(), 200, false);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long held = residentKb();
        const long mapped = mappedKb();
        std::printf("resident, 200 connections each claiming 64 MiB and sending 10 bytes: %ld kB (+%ld kB over idle); "
                    "mapped %ld kB (+%ld kB)\n",
                    held, held - idle, mapped, mapped - idleMapped);
    }
    // Those 200 go now: the proxy's side sees the clients leave.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto start = Clock::now();
    auto clients = openStalled(proxy.port(), 500, true);
    const auto opened = Clock::now();
    const auto asked = Clock::now();
    const HttpResponse reply = fetch(proxy.port(), {.method = "GET", .target = "/v1/models"}, 10s);
    const auto answered = Clock::now();
    std::printf("500 stalled connections (250 half a head, 250 a stalled chat body) opened in %.3f s\n",
                seconds(opened - start));
    std::printf("a normal request beside them: status %d in %.3f s\n", reply.status, seconds(answered - asked));
    std::printf("resident with the 500 held: %ld kB (+%ld kB over idle)\n", residentKb(), residentKb() - idle);

    std::vector<double> closedAfter;
    const auto limit = deadline.value_or(std::chrono::seconds(60)) + std::chrono::seconds(30);
    for (auto& client : clients) {
        if (client->waitClosed(std::chrono::duration_cast<Timeout>(limit))) closedAfter.push_back(seconds(Clock::now() - start));
    }
    std::sort(closedAfter.begin(), closedAfter.end());
    if (closedAfter.empty()) {
        std::printf("none of the 500 closed within %.0f s\n", seconds(limit));
        return 0;
    }
    std::printf("closed by the proxy: %zu of 500; first seen closed %.2f s, last %.2f s after the first was opened\n",
                closedAfter.size(), closedAfter.front(), closedAfter.back());
    std::printf("resident after they closed: %ld kB\n", residentKb());
    return 0;
}
