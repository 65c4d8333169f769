#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zemtra {

// What TestUpstream found: the model list, or why there is none.
struct UpstreamTest {
    bool OK = false;
    std::int64_t Status = 0;
    std::int64_t LatencyMs = 0;
    std::vector<std::string> Models;
    std::string Error;

    bool operator==(const UpstreamTest&) const = default;
};

// What SendTestMessage got back from its one-line chat request.
struct MessageTest {
    bool OK = false;
    std::string Reply;
    std::string Model;
    std::int64_t LatencyMs = 0;
    std::string Error;
    bool ViaProxy = false;

    bool operator==(const MessageTest&) const = default;
};

// Canonical JSON in field order, as the settings page receives them.
std::string toJson(const UpstreamTest& result);
std::string toJson(const MessageTest& result);

}  // namespace zemtra
