/*
 * Prepares libcurl for outgoing HTTP transfers and tells whether a proxy variable is set or a host
 * is this machine. The global set-up runs once per process, and threads that call it together wait
 * until it is done. The two checks change no state.
 */
#include "zemtraproxy/outgoing_http.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>

#include "zemtraproxy/headers.hpp"

namespace zemtra {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setOutgoingDefaults(CURL* easy, bool loopback) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Signals act on the whole process, so libcurl must not use them for timeouts while other
    // threads run.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (loopback) curl_easy_setopt(easy, CURLOPT_PROXY, "");
}

bool outgoingProxyInEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

bool isLoopbackHost(std::string_view hostAndPort) {
    const auto authority = boost::urls::parse_authority(hostAndPort);
    if (!authority) return false;
    switch (authority->host_type()) {
        case boost::urls::host_type::ipv4: return authority->host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return authority->host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: return equalsIgnoreCase(authority->host(), "localhost");
        default: return false;
    }
}

}  // namespace zemtra
