#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/base/headers.hpp"

namespace zemtra {

inline constexpr const char* kUpstreamHeader = "X-Zemtra-Upstream";

struct Route {
    std::string upstream;    // a name of the upstream map, or "default"
    std::string clientPath;  // the part of the request path mapped onto the upstream
};

// Picks the upstream by header, then by first path segment, then "default".
Route route(const Headers& headers, std::string_view requestPath, const UpstreamMap& upstreams);

// Maps a client path onto an upstream whose base URL has basePath.
std::string mapClientPath(std::string_view basePath, std::string clientPath);

// The base path (one trailing "/" dropped) followed by the mapped path.
std::string finalPath(std::string_view basePath, std::string_view mappedPath);

// The clean form of a request path (no repeated slash, no "." or ".." segment; a trailing
// slash kept), or nothing when the path is already clean.
std::optional<std::string> cleanPathRedirect(std::string_view path);

}  // namespace zemtra
