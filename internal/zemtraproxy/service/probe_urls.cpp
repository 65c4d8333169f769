/*
 * Prepares the URL parts the probes need, by pure string work without any network access. A user's
 * URL is trimmed first, and chatPathOrder() expects that trimmed form; for a test through the
 * proxy, the output of proxyLoopbackAddr() is the input of proxyBase().
 */
#include "zemtraproxy/service/probe_urls.hpp"

#include <boost/url/parse.hpp>

#include "zemtraproxy/base/text_cuts.hpp"

namespace zemtra {

std::string trimUpstreamUrl(std::string_view url) {
    url = trimSpace(url);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::array<std::string_view, 2> chatPathOrder(std::string_view trimmedUrl) {
    constexpr std::string_view versioned = "/v1/chat/completions";
    constexpr std::string_view bare = "/chat/completions";
    const auto parsed = boost::urls::parse_uri_reference(trimmedUrl);
    if (parsed) {
        const std::string path = parsed->path();
        if (!path.empty() && !path.ends_with("/v1")) return {bare, versioned};
    }
    // Also reached when the URL does not parse. Both orders hold the same two paths, so the choice
    // decides only which is tried first.
    return {versioned, bare};
}

std::string proxyLoopbackAddr(std::string_view addr) {
    const auto colon = addr.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view host = addr.substr(0, colon);
        if (host.empty() || host == "0.0.0.0") return "127.0.0.1:" + std::string(addr.substr(colon + 1));
    }
    return std::string(addr);
}

std::string proxyBase(std::string_view loopbackAddr, std::string_view upstreamName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "http://";
    out += loopbackAddr;
    out += '/';
    for (const char c : upstreamName) {
        // Unsigned, because a negative char would give a negative index into kHex below.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            // A slash is byte 0x2F, so "a/b" becomes "a%2Fb".
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace zemtra
