/*
 * Takes upstream addresses apart with Boost.URL: a base URL into its parts, and a host with
 * optional port to see whether it is loopback. Text that does not parse gives empty parts or
 * false, not an exception.
 */
#include "zemtraproxy/upstream/upstream_url.hpp"

#include <boost/url/parse.hpp>

#include "zemtraproxy/base/headers.hpp"

namespace zemtra {

UpstreamUrl UpstreamUrl::parse(std::string_view text) {
    UpstreamUrl base;
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return base;
    base.scheme = parsed->scheme();
    base.host = parsed->encoded_host_and_port();
    base.path = parsed->path();
    return base;
}

bool isLoopbackHost(std::string_view hostAndPort) {
    const auto authority = boost::urls::parse_authority(hostAndPort);
    if (!authority) return false;
    switch (authority->host_type()) {
        case boost::urls::host_type::ipv4: return authority->host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return authority->host_ipv6_address().is_loopback();
        // Names are not resolved.
        case boost::urls::host_type::name: return equalsIgnoreCase(authority->host(), "localhost");
        default: return false;
    }
}

}  // namespace zemtra
