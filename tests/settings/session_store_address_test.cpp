/*
 * Checks how a session store setting is turned into an address, and what is said when it cannot
 * be. Tables of cases feed parseSessionStoreAddress, which fills its output argument and returns
 * an Error that tests as true on refusal. Accepted texts are compared field by field with the
 * wanted address, refused ones by their exact message. The last test puts settings through
 * ValidateSessionStore on a whole Config.
 */
#include "zemtraproxy/settings/session_store_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zemtraproxy/settings/config.hpp"

namespace zemtra {
namespace {

TEST(SessionStoreAddress, ReadsTheFormsRedisClientsWrite) {
    struct Case {
        const char* text;
        SessionStoreAddress want;
    };
    // A missing database and a bare trailing slash both read as database 0. The scheme may be in
    // capitals, the brackets around an IPv6 host are dropped, and percent escapes are decoded
    // after the text is split: pa%40ss gives pa@ss, and its %40 does not end the password early.
    const Case cases[] = {
        {"redis://127.0.0.1:6379", {"127.0.0.1", 6379, "", "", 0}},
        {"redis://cache.lan:6380/3", {"cache.lan", 6380, "", "", 3}},
        {"redis://:s3cret@10.0.0.5:6379/0", {"10.0.0.5", 6379, "", "s3cret", 0}},
        {"redis://proxy:pa%40ss@h:1/", {"h", 1, "proxy", "pa@ss", 0}},
        {"REDIS://[::1]:6379/15", {"::1", 6379, "", "", 15}},
    };
    for (const Case& c : cases) {
        SessionStoreAddress read;
        const Error error = parseSessionStoreAddress(c.text, read);
        EXPECT_FALSE(error) << c.text << ": " << error.message();
        EXPECT_EQ(read, c.want) << c.text;
    }
}

// Each refusal says what is wrong and never shows the password.
TEST(SessionStoreAddress, RefusalsSayWhyWithThePasswordHidden) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The whole message is compared, so a change of wording in the parser must be made here too.
    // Ports are tried on both sides of the range: 0 is just below 1, and 65536 is just above
    // 65535.
    const Case cases[] = {
        {"127.0.0.1:6379", R"(sessionStore "127.0.0.1:6379" is not redis://[:password@]host:port[/db]: it must begin with redis://)"},
        {"rediss://h:1", R"(sessionStore "rediss://h:1" is not redis://[:password@]host:port[/db]: it must begin with redis://)"},
        {"redis://h", R"(sessionStore "redis://h" is not redis://[:password@]host:port[/db]: the port is missing)"},
        {"redis://:pw@h", R"(sessionStore "redis://:***@h" is not redis://[:password@]host:port[/db]: the port is missing)"},
        {"redis://:6379", R"(sessionStore "redis://:6379" is not redis://[:password@]host:port[/db]: the host is missing)"},
        {"redis://h:0", R"(sessionStore "redis://h:0" is not redis://[:password@]host:port[/db]: the port must be a number from 1 to 65535)"},
        {"redis://h:65536", R"(sessionStore "redis://h:65536" is not redis://[:password@]host:port[/db]: the port must be a number from 1 to 65535)"},
        {"redis://h:63o9", R"(sessionStore "redis://h:63o9" is not redis://[:password@]host:port[/db]: the port must be a number from 1 to 65535)"},
        {"redis://h:1/x", R"(sessionStore "redis://h:1/x" is not redis://[:password@]host:port[/db]: the database must be a number after the port)"},
        {"redis://h:1/1/2", R"(sessionStore "redis://h:1/1/2" is not redis://[:password@]host:port[/db]: the database must be a number after the port)"},
        {"redis://h:1/-1", R"(sessionStore "redis://h:1/-1" is not redis://[:password@]host:port[/db]: the database must be a number after the port)"},
        {"redis://h:1?db=2", R"(sessionStore "redis://h:1?db=2" is not redis://[:password@]host:port[/db]: nothing may follow the database number)"},
        {"redis://secret@h:1", R"(sessionStore "redis://secret@h:1" is not redis://[:password@]host:port[/db]: the password goes after a colon: redis://:password@host:port)"},
        {"redis://a%0ab:1", R"(sessionStore "redis://a%0ab:1" is not redis://[:password@]host:port[/db]: the host holds a control character)"},
        {"redis:// h:1", R"(sessionStore "redis:// h:1" is not redis://[:password@]host:port[/db]: it is no URL)"},
    };
    for (const Case& c : cases) {
        // Starts with a known host, so that a parser that writes its output before it has finished
        // checking is caught.
        SessionStoreAddress read{"kept", 1, "", "", 0};
        const Error error = parseSessionStoreAddress(c.text, read);
        EXPECT_EQ(error.message(), c.error);
        EXPECT_EQ(read.host, "kept") << c.text << ": a refused text changes nothing";
    }
}

TEST(SessionStoreAddress, EmptySettingMeansMemoryAndPassesValidation) {
    Config record;
    EXPECT_FALSE(ValidateSessionStore(record));
    record.SessionStore = "redis://127.0.0.1:6379";
    EXPECT_FALSE(ValidateSessionStore(record));
    record.SessionStore = "memory";
    EXPECT_TRUE(ValidateSessionStore(record));
}

}  // namespace
}  // namespace zemtra
