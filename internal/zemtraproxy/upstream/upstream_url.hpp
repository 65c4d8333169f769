#pragma once

#include <string>
#include <string_view>

namespace zemtra {

// An upstream's base URL taken apart, as the settings write it.
struct UpstreamUrl {
    std::string scheme;
    std::string host;  // with the port, as written
    std::string path;  // decoded

    // An unparsable URL yields empty parts: the settings were validated at start, and an
    // empty host fails the transfer cleanly.
    static UpstreamUrl parse(std::string_view text);
    // scheme://host
    std::string origin() const { return scheme + "://" + host; }
};

// Whether the host of "host[:port]" (IPv6 in brackets) names this machine. Loopback
// upstreams are never reached through an outgoing proxy.
bool isLoopbackHost(std::string_view hostAndPort);

}  // namespace zemtra
