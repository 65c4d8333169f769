#pragma once
// A conversation's turn when copies of the proxy share a store: the state comes from the store
// at the start and goes back at the end, and the summary is taken one copy at a time.

#include <string>

#include "zemtraproxy/compression/sessions.hpp"
#include "zemtraproxy/sharing/shared_sessions.hpp"

namespace zemtra {

// Never makes the turn fail: a store that does not answer leaves the turn to this copy's
// memory (the store logs the outage once).
class SharedTurn final : public SummaryClaim {
public:
    // `store` null: the turn is this copy's alone.
    SharedTurn(const std::string& key, Conversation& conversation, SharedSessions* store);
    ~SharedTurn() override;
    SharedTurn(const SharedTurn&) = delete;
    SharedTurn& operator=(const SharedTurn&) = delete;

    // Takes the store's state of the conversation when it is newer than the one held.
    void load();
    // Stores the state the turn left, over the version loaded, and ends a summary claim held.
    void save();
    bool take() override;

private:
    void endLease();

    const std::string& key_;
    Conversation& conversation_;
    SharedSessions* store_;
    bool answered_ = false;  // the load reached the store
    std::string lease_;      // while this copy holds the summary
};

}  // namespace zemtra
