#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

// Where a shared session store listens, as the setting names it.
struct SessionStoreAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string user;      // empty: the server's default user
    std::string password;  // empty: none
    std::int64_t db = 0;

    bool operator==(const SessionStoreAddress&) const = default;
};

// Reads "redis://[:password@]host:port[/db]" (a user name before the colon is allowed too).
// The error says what is wrong and shows the text with its password hidden.
Error parseSessionStoreAddress(std::string_view text, SessionStoreAddress& into);

}  // namespace zemtra
