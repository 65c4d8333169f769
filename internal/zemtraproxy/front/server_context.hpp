#pragma once

#include <memory>

#include "zemtraproxy/compression/compression_context.hpp"
#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/compression/summarizer.hpp"
#include "zemtraproxy/replies/traffic_statistics.hpp"
#include "zemtraproxy/settings/active_settings.hpp"
#include "zemtraproxy/sharing/session_sharing.hpp"

namespace zemtra {

// What the requests of one server share: its active settings, its statistics, its
// conversations and the summarizer. The server owns it, and it outlives every request and
// summary of every start; two servers in one process share none of it.
class ServerContext {
public:
    explicit ServerContext(std::shared_ptr<Summarizer> summarizer) : summarizer_(std::move(summarizer)) {}
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    ActiveSettings settings;
    TrafficStatistics statistics;
    Sessions sessions;
    // The store conversations are shared through with other copies, when the settings name one.
    SessionSharing sharing;

    Summarizer& summarizer() { return *summarizer_; }
    // What the chat stage of a request that took `snapshot` works with; the snapshot must last
    // as long as the stage.
    CompressionContext compression(const Settings& snapshot) {
        return {snapshot.tuning, sessions, *summarizer_, statistics.counters, sharing.store()};
    }

private:
    std::shared_ptr<Summarizer> summarizer_;
};

}  // namespace zemtra
