#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "load_events.hpp"
#include "load_support.hpp"

namespace zemtra::load {

struct StreamsSettings {
    Target target;
    int connections = 1000;
    // A stream that brings no byte for this long counts as broken.
    std::chrono::seconds stallLimit{15};
};

struct StreamsReport {
    int opened = 0;
    int intact = 0;     // status 200, event-stream type, every byte as expected, properly ended
    int broken = 0;     // connect, write or read failed, closed before the head, or stalled
    int truncated = 0;  // closed or ended after a correct prefix of the stream
    int corrupt = 0;    // a wrong byte, bytes past the end, a bad head or bad framing
    std::int64_t eventsChecked = 0;
    std::int64_t eventsExpected = 0;
    double wallSeconds = 0;
    std::vector<double> firstEventMs;  // from connect to the first whole event, per stream
    double longestGapMs = 0;           // between two events of one stream
    ErrorTally errors;

    bool allIntact() const { return intact == opened; }
};

// Opens every stream at once, checks each event as it lands, returns when all have ended.
StreamsReport runStreams(const StreamsSettings& settings, const EventStream& expected);

void printStreamsReport(StreamsReport& report);

}  // namespace zemtra::load
