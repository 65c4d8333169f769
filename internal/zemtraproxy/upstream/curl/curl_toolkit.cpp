/*
 * Wraps the parts of libcurl that its users here share: the one-time start, owning pointers,
 * header lists and common request options. newEasyHandle runs the start before it makes a handle,
 * and the cleanup functors free each object with libcurl's own call.
 */
#include "zemtraproxy/upstream/curl/curl_toolkit.hpp"

#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>

namespace zemtra {

static_assert(std::is_same_v<curl_socket_t, CurlSocket>, "CurlSocket must be libcurl's socket type");

void initCurl() {
    static std::once_flag once;
    // Concurrent first callers wait here until the initialisation has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void EasyCleanup::operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }

EasyHandle newEasyHandle() {
    initCurl();
    return EasyHandle(curl_easy_init());
}

void SlistCleanup::operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }

bool HeaderLines::add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list_.release();  // the grown list starts with the old one
    // Without the release above, reset would free the old nodes, which are still the front of the
    // grown list.
    list_.reset(grown);
    return true;
}

void setOutgoingDefaults(CURL* easy, bool loopback) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Signal-based time-outs are not usable in a process with several threads.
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

std::string curlErrorText(int code, const char* errorBuffer) {
    // The buffer's text is more specific than the code's, but libcurl does not always fill it; it
    // must start out zeroed for this test to work.
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

}  // namespace zemtra
