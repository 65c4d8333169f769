#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// libcurl's handle types, declared as its own headers declare them, so that users of the
// upstream side never compile against curl.h.
typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
struct curl_slist;

namespace zemtra {

// A socket as libcurl names it (curl_socket_t).
#ifdef _WIN32
using CurlSocket = std::uintptr_t;
#else
using CurlSocket = int;
#endif

// Once per process, before any transfer handle exists.
void initCurl();

struct EasyCleanup {
    void operator()(CURL* easy) const noexcept;
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
// A new transfer handle; null when libcurl has no memory for it.
EasyHandle newEasyHandle();

struct SlistCleanup {
    void operator()(curl_slist* list) const noexcept;
};
// A list of header lines for CURLOPT_HTTPHEADER.
class HeaderLines {
public:
    // False when libcurl has no memory for the line; the list keeps what it had.
    bool add(const std::string& line);
    curl_slist* get() const noexcept { return list_.get(); }

private:
    std::unique_ptr<curl_slist, SlistCleanup> list_;
};

// What every request of ours to an upstream carries, whatever sends it: http and https only
// (redirects included, so a file: or other URL fails instead of reading or speaking
// something else), no signals, a 30-second connect limit, and no outgoing proxy for
// loopback upstreams (others take the proxy settings from the environment).
void setOutgoingDefaults(CURL* easy, bool loopback);

// Whether the environment names an outgoing proxy for http URLs (http_proxy, HTTP_PROXY,
// all_proxy or ALL_PROXY, not empty); which hosts it applies to is libcurl's to decide.
bool outgoingProxyInEnvironment();

// libcurl's words for a result code.
std::string curlErrorText(int code, const char* errorBuffer);

}  // namespace zemtra
