#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "zemtraproxy/sharing/shared_sessions.hpp"

namespace zemtra {

// The shared store a server's settings name, made anew only when the setting changes: a
// request keeps the store it took until it ends.
class SessionSharing {
public:
    void apply(const std::string& setting);
    // Null while conversations are kept in memory only.
    std::shared_ptr<SharedSessions> store() const;
    // Why the store named does not serve now; empty when it does or none is named.
    std::string problem() const;

private:
    mutable std::mutex mu_;
    std::string setting_;
    std::shared_ptr<SharedSessions> store_;
    std::string refused_;  // why the setting gave no store
};

}  // namespace zemtra
