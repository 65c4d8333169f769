#pragma once
// What copies of the proxy share about their conversations, whatever keeps it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zemtra {

// A conversation nobody continues for a week leaves the shared store.
inline constexpr std::chrono::milliseconds kSharedIdleExpiry = std::chrono::hours(24 * 7);
// Outlives a summary request (two minutes at most), so one copy's summary is never joined by
// another's while it is still being written.
inline constexpr std::chrono::milliseconds kSummaryLease = std::chrono::minutes(3);

// A conversation's shared record: the stage's encoding of its state, and the version that every
// save moves on, so a copy that holds the latest need not fetch it again.
struct SharedRecord {
    std::uint64_t version = 0;  // 0: none stored
    std::string bytes;
};

enum class Fetched {
    Newer,        // the record differs from the version held, and is given
    Same,         // the store holds the version already held
    Missing,      // the store holds nothing for the key
    Unavailable,  // the store did not answer: serve from this copy's memory
};

enum class Saved {
    Stored,       // the new version is given
    Conflict,     // another copy saved since the version this one read
    Unavailable,
};

enum class Leased {
    Taken,        // this copy may summarise; it ends the lease when done
    Busy,         // another copy summarises: go on with what is there
    Unavailable,  // no store: this copy's own turn decides
};

// The shared store of conversations. Keys are the stage's conversation keys; what reaches the
// store is only their digest. Never throws; every call ends within the store's short timeouts.
class SharedSessions {
public:
    virtual ~SharedSessions() = default;

    // The key's record into `record` when its version is not `held`; refreshes its idle expiry.
    virtual Fetched fetch(std::string_view key, std::uint64_t held, SharedRecord& record) = 0;
    // Stores `bytes` as the version after `base` when the store still holds `base` (0: nothing);
    // `version` takes the new version.
    virtual Saved save(std::string_view key, std::uint64_t base, std::string_view bytes, std::uint64_t& version) = 0;
    // One summary at a time per conversation across copies; `token` names this holder.
    virtual Leased takeLease(std::string_view key, std::string& token) = 0;
    // Ends a lease this holder took; one that expired meanwhile is left to its new holder.
    virtual void endLease(std::string_view key, std::string_view token) = 0;
    // Asks the store whether it answers, so that a wrong address or password shows before the
    // first conversation needs it.
    virtual void probe() = 0;
    // Empty while the store answers; otherwise why it does not, for the page and the log.
    virtual std::string problem() const = 0;
};

// The store a sessionStore setting names: null for this process's memory, which is also what
// an address that does not read, or a build without Redis, gives (said in the log).
std::unique_ptr<SharedSessions> sharedSessionsFor(const std::string& setting);

}  // namespace zemtra
