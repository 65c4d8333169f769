#pragma once

#include <cstdint>
#include <string>

#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// The statistics record shown by the desktop side.
struct Stats {
    bool Running = false;
    std::string Addr;
    UpstreamMap Upstreams;
    std::int64_t Requests = 0;
    std::int64_t SavedEstTok = 0;
    std::int64_t Compressions = 0;
    std::int64_t TotalTokens = 0;
    double TokensPerSec = 0;
    // Why the shared session store named in the settings does not serve; empty when it does.
    std::string SessionStoreProblem;
};

// The /health body, byte for byte.
std::string healthBody(const Stats& stats);

// The record as canonical JSON, members in field order: what the settings page is given.
// "session_store_problem" only when there is one.
std::string statsToJson(const Stats& stats);

}  // namespace zemtra
