/*
 * Keeps conversation records and summary leases in a Redis server, one command per call. Each
 * store operation builds a digested key, passes its command to run() and turns the reply into one
 * of the shared enums. run() borrows a connection through takeLink(), sends the command and puts
 * the connection back only after an answer. Steps that must compare before they write go as Lua
 * scripts, which the server runs atomically. failed() and answered() move the outage state that
 * takeLink() reads, all of it under mu_, while waits on the network happen outside that lock.
 */
#include "zemtraproxy/sharing/redis_sessions.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "zemtraproxy/base/log.hpp"

namespace zemtra {

namespace {

// Splits a span into whole seconds and the rest in microseconds: 1250 ms gives 1 s and 250000 µs,
// 250 ms gives 0 s and 250000 µs.
timeval timevalOf(std::chrono::milliseconds span) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(span.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(span.count() % 1000 * 1000);
    return tv;
}

// The store sees only a digest of the conversation key, whatever the key is made of.
std::string storeKey(std::string_view prefix, std::string_view key) {
    // SHA-256 sets size to 32, so 64 hex digits follow the prefix. The prefix keeps a
    // conversation's record and its lease apart, as both digest the same key.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(prefix);
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Four 32-bit words give 8 hex digits each, 32 in all. Each word is written lowest digit first,
// which does no harm because tokens are only compared for equality.
std::string newToken() {
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = random();
        for (int j = 0; j < 8; ++j, word >>= 4) token += kHex[word & 0xF];
    }
    return token;
}

// Never 0, which stands for no record.
std::string newVersion() {
    // Two 32-bit draws fill the 64 bits. The result is decimal text because the scripts compare
    // versions as strings, so it must match what std::to_string makes of a held version.
    std::random_device random;
    std::uint64_t version = 0;
    while (version == 0) version = (std::uint64_t{random()} << 32) | random();
    return std::to_string(version);
}

// Script and command arguments travel as text: the idle expiry of a week becomes "604800000".
std::string millis(std::chrono::milliseconds span) { return std::to_string(span.count()); }

// Refreshes the idle expiry; answers the version alone when it is the one held.
constexpr std::string_view kFetch = R"(
local v = redis.call('HGET', KEYS[1], 'v')
if not v then return false end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
if v == ARGV[1] then return {v} end
return {v, redis.call('HGET', KEYS[1], 'd')})";

// Stores only over the version the saver read, so a copy never overwrites a newer save. A
// version is drawn at random, not counted: a store started afresh counts from the start again,
// and a copy still holding a version from before must not take a new record for it.
constexpr std::string_view kSave = R"(
local v = redis.call('HGET', KEYS[1], 'v') or '0'
if v ~= ARGV[1] then return {0, v} end
redis.call('HSET', KEYS[1], 'v', ARGV[4], 'd', ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return {1, ARGV[4]})";

// Comparing and deleting in one script leaves no gap in which the lease could expire, pass to
// another copy and then be deleted by its former holder.
constexpr std::string_view kEndLease = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

// Accepts only a string reply that is a number to its end: "12x" reads as 12 but uses 2 of 3
// characters and is refused. Empty or overflowing text makes stoull throw, which is refused too.
// `version` may have changed even when the answer is false.
bool readVersion(const redisReply* reply, std::uint64_t& version) {
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) return false;
    try {
        std::size_t used = 0;
        const std::string text(reply->str, reply->len);
        version = std::stoull(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Sole owner of one hiredis connection; destroying it closes the connection, so dropping the
// pointer is how a broken link is discarded.
class RedisSessions::Link {
public:
    explicit Link(redisContext* context) : context_(context) {}
    ~Link() {
        if (context_ != nullptr) redisFree(context_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    redisContext* context() const { return context_; }

private:
    redisContext* context_;
};

// Sole owner of a reply. Move assignment swaps, so the reply held before is freed when the other
// object goes.
class RedisSessions::Reply {
public:
    Reply() = default;
    explicit Reply(redisReply* reply) : reply_(reply) {}
    Reply(Reply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept {
        std::swap(reply_, other.reply_);
        return *this;
    }
    ~Reply() {
        if (reply_ != nullptr) freeReplyObject(reply_);
    }

    explicit operator bool() const { return reply_ != nullptr; }
    const redisReply* operator->() const { return reply_; }
    const redisReply* get() const { return reply_; }

private:
    redisReply* reply_ = nullptr;
};

RedisSessions::RedisSessions(SessionStoreAddress address, std::string shown, Timing timing)
    : address_(std::move(address)), shown_(std::move(shown)), timing_(timing) {}

// Defined here because idle_ holds unique_ptrs to Link, which the header only declares; destroying
// them needs the full class.
RedisSessions::~RedisSessions() = default;

namespace {

// One command on a link; the error text when the link or the server failed.
redisReply* command(redisContext* context, const std::vector<std::string_view>& arguments, std::string& error) {
    // The pointers refer to the callers' strings, which must outlive the call. Lengths go along,
    // so record bytes may contain NULs.
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string_view argument : arguments) {
        pointers.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(arguments.size()), pointers.data(), lengths.data()));
    if (reply == nullptr) {
        // errno is read before another call can change it. A socket timeout shows up as an I/O
        // error with EAGAIN, which would otherwise give a less telling text.
        const int cause = errno;
        if (context->err == REDIS_ERR_IO && (cause == EAGAIN || cause == EWOULDBLOCK)) {
            error = "timed out waiting for an answer";
        } else {
            error = context->errstr[0] != '\0' ? context->errstr : "no answer";
        }
        return nullptr;
    }
    // An error answer from the server ends like a broken link, with null and a text, so the reply
    // must be freed here.
    if (reply->type == REDIS_REPLY_ERROR) {
        error = std::string(reply->str, reply->len);
        freeReplyObject(reply);
        return nullptr;
    }
    return reply;
}

}  // namespace

std::unique_ptr<RedisSessions::Link> RedisSessions::takeLink() {
    {
        std::lock_guard lock(mu_);
        if (down_) {
            // During an outage one call at a time tries again, once the pause is over.
            if (trying_ || std::chrono::steady_clock::now() < retryAt_) return nullptr;
            // Stays set until failed() or answered() clears it, so later exits must reach one of
            // them; otherwise no further call would try during the outage.
            trying_ = true;
        } else if (!idle_.empty()) {
            auto link = std::move(idle_.back());
            idle_.pop_back();
            return link;
        }
    }
    redisContext* context = redisConnectWithTimeout(address_.host.c_str(), address_.port, timevalOf(timing_.connect));
    if (context == nullptr) {
        failed("cannot make a connection");
        return nullptr;
    }
    // Ownership starts before the error check, so the early returns below free the context.
    auto link = std::make_unique<Link>(context);
    if (context->err != 0) {
        failed(context->errstr);
        return nullptr;
    }
    // The connect timeout covers connecting only; this one bounds the waits of later commands,
    // AUTH and SELECT included.
    redisSetTimeout(context, timevalOf(timing_.command));
    std::string error;
    const std::string db = std::to_string(address_.db);
    // AUTH comes first, since a server that demands a password refuses SELECT before it. Without a
    // user name the one-argument form is sent.
    if (!address_.password.empty()) {
        std::vector<std::string_view> auth{"AUTH"};
        if (!address_.user.empty()) auth.push_back(address_.user);
        auth.push_back(address_.password);
        redisReply* reply = command(context, auth, error);
        if (reply == nullptr) {
            failed(error);
            return nullptr;
        }
        freeReplyObject(reply);
    }
    // A new connection starts on database 0, so only another number needs a SELECT.
    if (address_.db != 0) {
        redisReply* reply = command(context, {"SELECT", db}, error);
        if (reply == nullptr) {
            failed(error);
            return nullptr;
        }
        freeReplyObject(reply);
    }
    return link;
}

RedisSessions::Reply RedisSessions::run(const std::vector<std::string_view>& arguments) {
    std::unique_ptr<Link> link = takeLink();
    if (!link) return {};
    std::string error;
    Reply reply(command(link->context(), arguments, error));
    if (!reply) {
        failed(error);  // the link is dropped: after a timeout its stream is out of step
        return {};
    }
    // Called before mu_ is taken below: answered() locks the same mutex, which is not recursive.
    answered();
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(link));
    return reply;
}

void RedisSessions::failed(const std::string& why) {
    std::lock_guard lock(mu_);
    trying_ = false;
    // Each failure restarts the pause: with a retry of 1000 ms, a failure at 5.0 s keeps calls
    // away until 6.0 s.
    retryAt_ = std::chrono::steady_clock::now() + timing_.retry;
    // Idle links probably share the fault, for instance after a server restart, so the next
    // attempt connects afresh.
    idle_.clear();
    // Further failures in the same outage move the retry time but keep the first reason and log
    // nothing.
    if (down_) return;
    down_ = true;
    problem_ = "session store " + shown_ + ": " + why;
    logLine(problem_ + " \u2014 serving conversations from this proxy's memory until it answers");
}

void RedisSessions::answered() {
    std::lock_guard lock(mu_);
    trying_ = false;
    if (!down_) return;
    down_ = false;
    problem_.clear();
    logLine("session store " + shown_ + " answers again: conversations are shared again");
}

// The answer itself is dropped; what counts is the outage state run() leaves behind, which
// problem() reports.
void RedisSessions::probe() { (void)run({"PING"}); }

std::string RedisSessions::problem() const {
    std::lock_guard lock(mu_);
    return problem_;
}

Fetched RedisSessions::fetch(std::string_view key, std::uint64_t held, SharedRecord& record) {
    const std::string storeName = storeKey("zemtra:s:", key);
    const std::string heldText = std::to_string(held);
    const std::string expiry = millis(kSharedIdleExpiry);
    // "1" is the number of keys: storeName becomes KEYS[1], then the held version and the expiry
    // become ARGV[1] and ARGV[2].
    Reply reply = run({"EVAL", kFetch, "1", storeName, heldText, expiry});
    if (!reply) return Fetched::Unavailable;
    // The script's false arrives as a nil reply.
    if (reply->type == REDIS_REPLY_NIL) return Fetched::Missing;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) return Fetched::Unavailable;
    std::uint64_t version = 0;
    if (!readVersion(reply->element[0], version)) return Fetched::Unavailable;
    // The script sends the version alone only when it equals the held one, so a single element
    // with another version is not a usable answer.
    if (reply->elements == 1) return version == held ? Fetched::Same : Fetched::Unavailable;
    const redisReply* data = reply->element[1];
    // A version without its data field counts as no record, and `record` stays untouched.
    if (data->type != REDIS_REPLY_STRING) return Fetched::Missing;
    record.version = version;
    record.bytes.assign(data->str, data->len);
    return Fetched::Newer;
}

Saved RedisSessions::save(std::string_view key, std::uint64_t base, std::string_view bytes, std::uint64_t& version) {
    const std::string storeName = storeKey("zemtra:s:", key);
    const std::string baseText = std::to_string(base);
    const std::string expiry = millis(kSharedIdleExpiry);
    const std::string next = newVersion();
    // A base of 0 matches the '0' the script assumes for an absent key, so it creates the record.
    // With base 7 and a stored 9 the script answers {0, '9'}, which becomes Conflict and leaves
    // `version` alone.
    Reply reply = run({"EVAL", kSave, "1", storeName, baseText, bytes, expiry, next});
    if (!reply) return Saved::Unavailable;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_INTEGER) {
        return Saved::Unavailable;
    }
    std::uint64_t stored = 0;
    if (!readVersion(reply->element[1], stored)) return Saved::Unavailable;
    if (reply->element[0]->integer != 1) return Saved::Conflict;
    version = stored;
    return Saved::Stored;
}

Leased RedisSessions::takeLease(std::string_view key, std::string& token) {
    const std::string storeName = storeKey("zemtra:l:", key);
    std::string mine = newToken();
    const std::string expiry = millis(kSummaryLease);
    // NX sets the key only when it is absent, and PX gives it its expiry in the same command, so a
    // copy that dies while summarising cannot block the others for good. The caller's token
    // changes only when the lease is taken.
    Reply reply = run({"SET", storeName, mine, "NX", "PX", expiry});
    if (!reply) return Leased::Unavailable;
    if (reply->type == REDIS_REPLY_NIL) return Leased::Busy;
    token = std::move(mine);
    return Leased::Taken;
}

void RedisSessions::endLease(std::string_view key, std::string_view token) {
    // The outcome is ignored: if the command does not get through, the lease runs out by itself.
    const std::string storeName = storeKey("zemtra:l:", key);
    (void)run({"EVAL", kEndLease, "1", storeName, token});
}

}  // namespace zemtra
