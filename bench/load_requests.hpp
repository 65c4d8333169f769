#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "load_support.hpp"

namespace zemtra::load {

struct RequestsSettings {
    Target target;
    std::int64_t count = 100000;
    int concurrency = 32;
    // The body each reply must carry; any body is taken when absent.
    std::optional<std::string> expectedBody;
    // From connect to the reply's last byte.
    std::chrono::seconds timeout{10};
};

struct RequestsReport {
    std::int64_t requested = 0;
    std::int64_t ok = 0;
    std::int64_t failed = 0;
    double wallSeconds = 0;
    std::vector<double> latencyMs;  // of the requests that succeeded
    ErrorTally errors;

    double perSecond() const { return wallSeconds > 0 ? static_cast<double>(ok + failed) / wallSeconds : 0; }
};

// Runs count GETs, each on a connection of its own (connect, request, whole reply, close),
// concurrency of them at a time; returns when all have ended.
RequestsReport runRequests(const RequestsSettings& settings);

void printRequestsReport(RequestsReport& report, int concurrency);

}  // namespace zemtra::load
