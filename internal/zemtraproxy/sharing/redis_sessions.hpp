#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zemtraproxy/settings/session_store_address.hpp"
#include "zemtraproxy/sharing/shared_sessions.hpp"

namespace zemtra {

// Conversations shared through a Redis server, over hiredis's blocking client: called from the
// work pool, where the stage runs, never from an event loop. Each call has a short timeout; a
// failure starts an outage, logged once, during which calls answer Unavailable at once and one
// call at a time tries again, now and then, until the server answers.
class RedisSessions final : public SharedSessions {
public:
    struct Timing {
        std::chrono::milliseconds connect{250};
        std::chrono::milliseconds command{250};
        std::chrono::milliseconds retry{1000};  // between attempts during an outage
    };

    // `shown`: the address as the log and the page name it, its password hidden.
    RedisSessions(SessionStoreAddress address, std::string shown, Timing timing);
    RedisSessions(SessionStoreAddress address, std::string shown) : RedisSessions(std::move(address), std::move(shown), Timing{}) {}
    ~RedisSessions() override;
    RedisSessions(const RedisSessions&) = delete;
    RedisSessions& operator=(const RedisSessions&) = delete;

    Fetched fetch(std::string_view key, std::uint64_t held, SharedRecord& record) override;
    Saved save(std::string_view key, std::uint64_t base, std::string_view bytes, std::uint64_t& version) override;
    Leased takeLease(std::string_view key, std::string& token) override;
    void endLease(std::string_view key, std::string_view token) override;
    void probe() override;
    std::string problem() const override;

private:
    class Link;
    class Reply;

    // A connected link, or null during an outage or when connecting failed.
    std::unique_ptr<Link> takeLink();
    // Runs one command; a null reply means the store failed (and the outage is noted).
    Reply run(const std::vector<std::string_view>& arguments);
    void failed(const std::string& why);
    void answered();

    const SessionStoreAddress address_;
    const std::string shown_;
    const Timing timing_;

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Link>> idle_;
    bool down_ = false;
    bool trying_ = false;  // one call tries during an outage; the others do not wait for it
    std::chrono::steady_clock::time_point retryAt_;
    std::string problem_;
};

}  // namespace zemtra
