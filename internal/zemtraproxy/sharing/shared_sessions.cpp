/*
 * Turns a sessionStore setting into a Redis-backed store, or into null, without opening a
 * connection yet.
 */
#include "zemtraproxy/sharing/shared_sessions.hpp"

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/session_store_address.hpp"
#if ZEMTRA_WITH_REDIS
#include "zemtraproxy/sharing/redis_sessions.hpp"
#endif

namespace zemtra {

std::unique_ptr<SharedSessions> sharedSessionsFor(const std::string& setting) {
    // Empty is the plain choice of memory, so unlike the other null results it logs nothing.
    if (setting.empty()) return nullptr;
    SessionStoreAddress address;
    if (Error error = parseSessionStoreAddress(setting, address)) {
        logLine(error.message() + " \u2014 conversations stay in this proxy's memory");
        return nullptr;
    }
#if ZEMTRA_WITH_REDIS
    // The store connects with the parsed address and names itself in messages by displayUrl's
    // text.
    return std::make_unique<RedisSessions>(std::move(address), displayUrl(setting));
#else
    logLine("sessionStore " + quote(displayUrl(setting)) +
            ": this build has no Redis client \u2014 conversations stay in this proxy's memory");
    return nullptr;
#endif
}

}  // namespace zemtra
