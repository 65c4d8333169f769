#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zemtra {

// White space off both ends, then every trailing "/"; empty means there is no URL.
std::string trimUpstreamUrl(std::string_view url);

// The two chat paths in the order to try them, chosen by the path of the trimmed upstream
// URL: a base that already names a version or an API root gets "/chat/completions" first.
std::array<std::string_view, 2> chatPathOrder(std::string_view trimmedUrl);

// The proxy's listen address ("host:port") in a form a local client can connect to: an
// unspecified IPv4 or empty host becomes 127.0.0.1.
std::string proxyLoopbackAddr(std::string_view addr);

// Where a test message through the proxy goes: the upstream's name as the first path
// segment, percent-encoded so that any name reaches the proxy as one segment.
std::string proxyBase(std::string_view loopbackAddr, std::string_view upstreamName);

}  // namespace zemtra
