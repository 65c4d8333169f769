#pragma once

#include <memory>

#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/settings/tuning.hpp"
#include "zemtraproxy/sharing/shared_sessions.hpp"

namespace zemtra {

// What the chat stage of one request works with: the tuning of the settings it was given, and
// its server's conversations, summarizer and counters. Everything it refers to outlasts the
// request, the shared store as long as the stage holds the context.
struct CompressionContext {
    const TuningValues& tuning;
    Sessions& sessions;
    Summarizer& summarizer;
    TrafficCounters& counters;
    // The store conversations are shared through with other copies; null: this copy's memory.
    std::shared_ptr<SharedSessions> shared = nullptr;
};

}  // namespace zemtra
