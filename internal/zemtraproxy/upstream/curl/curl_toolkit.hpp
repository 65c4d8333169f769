#pragma once

#include <string_view>

#include <curl/curl.h>

namespace zemtra {

// What every request of ours to an upstream carries, whatever sends it: http and https only
// (redirects included, so a file: or other URL fails instead of reading or speaking
// something else), no signals, a 30-second connect limit, and no outgoing proxy for
// loopback upstreams (others take the proxy settings from the environment).
void setOutgoingDefaults(CURL* easy, bool loopback);

// Whether the environment names an outgoing proxy for http URLs (http_proxy, HTTP_PROXY,
// all_proxy or ALL_PROXY, not empty); which hosts it applies to is libcurl's to decide.
bool outgoingProxyInEnvironment();

// Once per process, before any transfer handle exists.
void initCurl();

}  // namespace zemtra
