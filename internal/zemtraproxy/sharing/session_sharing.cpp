/*
 * Holds the store a setting selects and swaps it under a mutex, while building, probing and
 * questioning a store happen outside that lock, as they may wait on the network.
 */
#include "zemtraproxy/sharing/session_sharing.hpp"

#include <utility>

#include "zemtraproxy/settings/session_store_address.hpp"

namespace zemtra {

void SessionSharing::apply(const std::string& setting) {
    {
        std::lock_guard lock(mu_);
        if (setting == setting_) return;
    }
    std::shared_ptr<SharedSessions> store = sharedSessionsFor(setting);
    if (store) store->probe();
    std::string refused;
    // The factory logs its reason but returns only null, so the address is parsed again to recover
    // it; one that parses means the client is not built in.
    if (!store && !setting.empty()) {
        SessionStoreAddress address;
        const Error error = parseSessionStoreAddress(setting, address);
        refused = error ? error.message() : "this build has no Redis client";
    }
    std::lock_guard lock(mu_);
    setting_ = setting;
    store_ = std::move(store);
    refused_ = std::move(refused);
}

std::shared_ptr<SharedSessions> SessionSharing::store() const {
    std::lock_guard lock(mu_);
    return store_;
}

std::string SessionSharing::problem() const {
    std::shared_ptr<SharedSessions> store;
    {
        std::lock_guard lock(mu_);
        if (!store_) return refused_;
        store = store_;
    }
    return store->problem();
}

}  // namespace zemtra
