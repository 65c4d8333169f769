#pragma once

#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {

// What the chat stage of one request works with: the tuning of the settings it was given, and
// its server's conversations, summarizer and counters. Everything it refers to outlasts the
// request.
struct CompressionContext {
    const TuningValues& tuning;
    Sessions& sessions;
    Summarizer& summarizer;
    TrafficCounters& counters;
};

}  // namespace zemtra
