#include "zemtraproxy/compression/shared_turn.hpp"

#include <exception>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/compression/session_record.hpp"

namespace zemtra {

SharedTurn::SharedTurn(const std::string& key, Conversation& conversation, SharedSessions* store)
    : key_(key), conversation_(conversation), store_(store) {}

SharedTurn::~SharedTurn() { endLease(); }

void SharedTurn::load() {
    if (store_ == nullptr) return;
    SharedRecord record;
    switch (store_->fetch(key_, conversation_.version, record)) {
    case Fetched::Newer:
        if (Error error = decodeSessionState(record.bytes, conversation_.state)) {
            // Of another build, or damaged: this copy's state takes its place at the save.
            logLine("[compress] session " + key_ + ": " + error.message() + "; keeping this proxy's own");
        }
        conversation_.version = record.version;
        answered_ = true;
        break;
    case Fetched::Same:
        answered_ = true;
        break;
    case Fetched::Missing:
        // Expired, or a store started afresh: what this copy holds seeds it again.
        conversation_.version = 0;
        answered_ = true;
        break;
    case Fetched::Unavailable:
        break;
    }
}

void SharedTurn::save() {
    const SessionState& state = conversation_.state;
    const bool nothingToShare = conversation_.version == 0 && state.sumLen == 0 && !state.stretch;
    if (store_ != nullptr && answered_ && !nothingToShare) {
        try {
            const std::string bytes = encodeSessionState(conversation_.state);
            std::uint64_t version = 0;
            // A conflict means another copy saved since the load: its state is the one the next
            // turn takes, and this one's goes.
            if (store_->save(key_, conversation_.version, bytes, version) == Saved::Stored) {
                conversation_.version = version;
            }
        } catch (const std::exception&) {
            // Kept in this copy's memory only.
        }
    }
    endLease();
}

bool SharedTurn::take() {
    if (store_ == nullptr || !answered_ || !lease_.empty()) return true;
    switch (store_->takeLease(key_, lease_)) {
    case Leased::Busy:
        return false;
    case Leased::Unavailable:
        return true;
    case Leased::Taken:
        break;
    }
    // Another copy may have summarised and let go between this turn's load and the lease: the
    // summary this turn would make is made already.
    SharedRecord record;
    if (store_->fetch(key_, conversation_.version, record) == Fetched::Newer) {
        endLease();
        return false;
    }
    return true;
}

void SharedTurn::endLease() {
    if (lease_.empty() || store_ == nullptr) return;
    store_->endLease(key_, lease_);
    lease_.clear();
}

}  // namespace zemtra
