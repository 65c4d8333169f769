/*
 * Works out which upstream a request goes to and what path it takes there, by string work that
 * keeps no state between calls. The client path from route() is fitted to the upstream's base path
 * by mapClientPath(), and finalPath() then joins the two. cleanPathRedirect() stands apart from
 * that chain: it compares a path with its cleaned form.
 */
#include "zemtraproxy/front/routing.hpp"

#include <array>

namespace zemtra {

Route route(const Headers& headers, std::string_view requestPath, const UpstreamMap& upstreams) {
    const std::string_view named = headers.get(kUpstreamHeader);
    if (!named.empty()) {
        // A name that is not in the map is no error: the choice falls through to the path's first
        // segment.
        if (auto it = upstreams.find(std::string(named)); it != upstreams.end()) {
            return {it->first, std::string(requestPath)};
        }
    }

    std::string_view rest = requestPath;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // A name routes only when a slash follows it, so "/local" stays with the default upstream.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (auto it = upstreams.find(std::string(rest.substr(0, slash))); it != upstreams.end()) {
            // With an upstream "local", "/local/v1/models" becomes "/v1/models" and "/local/"
            // becomes "/".
            std::string clientPath = "/";
            clientPath.append(rest.substr(slash + 1));
            return {it->first, std::move(clientPath)};
        }
    }
    return {kDefaultUpstreamName, std::string(requestPath)};
}

namespace {

void collapseSlashes(std::string& path) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < path.size(); ++in) {
        // Compacts in place: `out` never passes `in`, so no unread character is overwritten.
        if (path[in] == '/' && out > 0 && path[out - 1] == '/') continue;
        path[out++] = path[in];
    }
    path.resize(out);
}

}  // namespace

std::string mapClientPath(std::string_view basePath, std::string clientPath) {
    collapseSlashes(clientPath);
    while (clientPath.starts_with("/v1/v1/")) clientPath.erase(0, 3);

    // A base ending in "/v1" counts as the root: clients that already send "/v1" get it twice.
    const bool rootLike = basePath.empty() || basePath == "/" || basePath.ends_with("/v1");
    // The slash or exact match keeps a path such as "/v1beta" from counting as versioned.
    const bool versioned = clientPath.starts_with("/v1/") || clientPath == "/v1";

    if (rootLike && !versioned) {
        static constexpr std::array<std::string_view, 4> kUnversionedApis = {
            "/models", "/chat/completions", "/completions", "/embeddings"};
        for (std::string_view api : kUnversionedApis) {
            // A prefix match, so "/models/abc" becomes "/v1/models/abc".
            if (clientPath.starts_with(api)) return "/v1" + clientPath;
        }
        return clientPath;
    }
    // With base "/api", "/v1/models" becomes "/models"; a bare "/v1" becomes empty, which
    // finalPath() turns into "/api".
    if (!rootLike && versioned) return clientPath.substr(3);
    return clientPath;
}

std::string finalPath(std::string_view basePath, std::string_view mappedPath) {
    if (basePath.empty() || basePath == "/") return std::string(mappedPath);
    if (basePath.ends_with('/')) basePath.remove_suffix(1);
    std::string out;
    out.reserve(basePath.size() + mappedPath.size());
    out.append(basePath);
    out.append(mappedPath);
    return out;
}

namespace {

// Lexical cleaning of a rooted path: single slashes, no "." segments, ".." resolved
// (and dropped at the root).
std::string cleanRooted(std::string_view path) {
    std::string out = "/";
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(pos, end - pos);
        pos = end + 1;

        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            const std::size_t lastSlash = out.rfind('/');
            // Cuts the last segment: "/a/b" becomes "/a", while "/a" and "/" both end as "/",
            // since the root slash must stay.
            out.resize(lastSlash == 0 ? 1 : lastSlash);
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(segment);
    }
    return out;
}

}  // namespace

std::optional<std::string> cleanPathRedirect(std::string_view path) {
    std::string cleaned = cleanRooted(path);
    // cleanRooted() drops a trailing slash, so it is put back before comparing; otherwise "/a/"
    // would be reported as unclean.
    if (path.ends_with('/') && cleaned != "/") cleaned.push_back('/');
    if (cleaned == path) return std::nullopt;
    return cleaned;
}

}  // namespace zemtra
