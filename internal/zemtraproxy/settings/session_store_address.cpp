/*
 * Checks the session store's URL and splits it into host, port, user, password and database
 * number. problemOf lets Boost.URL parse the text, then applies the stricter rules of this setting
 * one by one and names the first that fails; parseSessionStoreAddress wraps that reason in an
 * Error. The result is handed over only when every check has passed.
 */
#include "zemtraproxy/settings/session_store_address.hpp"

#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

namespace {

// Exclusive bound: the highest database number accepted is 1048575.
constexpr std::int64_t kMostDatabases = 1 << 20;

// Needed beside std::from_chars, which stops quietly at the first byte that is no digit and would
// read "12x" as 12.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool hasControl(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Returns an empty view when all is well; the reasons are string literals, so the view stays valid
// after the return.
std::string_view problemOf(std::string_view text, SessionStoreAddress& into) {
    constexpr std::string_view kScheme = "redis://";
    std::string start(text.substr(0, kScheme.size()));
    for (char& c : start) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (start != kScheme) return "it must begin with redis://";
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return "it is no URL";
    const boost::urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return "the host is missing";
    // host() is percent-decoded, so "%0A" in the text is caught as a line feed.
    if (hasControl(url.host())) return "the host holds a control character";
    if (url.has_query() || url.has_fragment()) return "nothing may follow the database number";
    if (url.has_userinfo() && !url.has_password()) return "the password goes after a colon: redis://:password@host:port";
    // The parser ends the authority at the first byte that is no digit of a port, so a path that
    // does not begin with "/" right after it means a bad port.
    const std::string_view path = url.encoded_path();
    if (!path.empty() && path.front() != '/') return "the port must be a number from 1 to 65535";
    const std::string_view port = url.port();
    if (port.empty()) return "the port is missing";
    unsigned long portNumber = 0;
    if (!allDigits(port) || port.size() > 5 ||
        std::from_chars(port.data(), port.data() + port.size(), portNumber).ec != std::errc{} || portNumber == 0 ||
        portNumber > 65535) {
        return "the port must be a number from 1 to 65535";
    }
    std::int64_t db = 0;
    // No path, or a lone "/", leaves database 0.
    if (path.size() > 1) {
        const std::string_view digits = path.substr(1);
        if (!allDigits(digits) || digits.size() > 7 ||
            std::from_chars(digits.data(), digits.data() + digits.size(), db).ec != std::errc{} ||
            db >= kMostDatabases) {
            return "the database must be a number after the port";
        }
    }
    into.host = url.host();
    // An IPv6 host comes with its brackets: "[::1]" is stored as "::1".
    if (!into.host.empty() && into.host.front() == '[') into.host = into.host.substr(1, into.host.size() - 2);
    into.port = static_cast<std::uint16_t>(portNumber);
    into.user = url.has_userinfo() ? std::string(url.user()) : std::string();
    into.password = url.has_password() ? std::string(url.password()) : std::string();
    into.db = db;
    return {};
}

}  // namespace

Error parseSessionStoreAddress(std::string_view text, SessionStoreAddress& into) {
    SessionStoreAddress read;
    // Parsed into a local, so the caller's address stays as it was on failure.
    const std::string_view problem = problemOf(text, read);
    if (!problem.empty()) {
        return Error("sessionStore " + quote(displayUrl(text)) + " is not redis://[:password@]host:port[/db]: " +
                     std::string(problem));
    }
    into = std::move(read);
    return {};
}

}  // namespace zemtra
