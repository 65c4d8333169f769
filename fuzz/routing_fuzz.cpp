// Routing, path mapping and the redirect's path cleaning on arbitrary paths and names.
//
// Input: lines separated by line feeds: the "X-Zemtra-Upstream" value (empty: none sent),
// the request path, the upstream's base path, then upstream names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "zemtraproxy/front/routing.hpp"

using namespace zemtra;

namespace {

// Splits at line feeds and keeps empty lines, so "a\n\nb" gives "a", "", "b". The result holds at
// least one element, even for empty input. The views point into the input's bytes and must not
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

// A missing line reads as an empty one, so a short input still goes through all the checks.
std::string_view lineOr(const std::vector<std::string_view>& all, std::size_t i) {
    return i < all.size() ? all[i] : std::string_view();
}

// Rooted, no empty segment but a trailing one, no "." or ".." segment.
bool isClean(std::string_view path) {
    if (!path.starts_with('/')) return false;
    std::string_view rest = path.substr(1);
    // A trailing slash leaves the rest empty and ends the loop: "/a/" passes, while "/a//" fails
    // on the empty segment between its last two slashes.
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string_view segment = rest.substr(0, end);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

void checkRoute(const std::vector<std::string_view>& in) {
    const std::string_view named = lineOr(in, 0);
    const std::string_view path = lineOr(in, 1);
    UpstreamMap upstreams{{kDefaultUpstreamName, kDefaultUpstreamUrl}};
    // Names start at the fourth line. A repeated name, the default's included, keeps its first
    // entry.
    for (std::size_t i = 3; i < in.size(); ++i) upstreams.emplace(in[i], "http://127.0.0.1:1");
    Headers headers;
    if (!named.empty()) headers.add(kUpstreamHeader, std::string(named));

    const Route r = route(headers, path, upstreams);
    fuzz::check(upstreams.contains(r.upstream), "route picked an upstream that is not configured");
    // A header naming an unconfigured upstream proves nothing here, so such input is held to the
    // path rules below.
    if (!named.empty() && upstreams.contains(std::string(named))) {
        fuzz::check(r.clientPath == path, "a header route changed the path");
    } else if (r.clientPath != path) {
        // Routed by its first segment: nothing of the path may be lost on the way.
        const std::string_view unrooted = path.starts_with('/') ? path.substr(1) : path;
        // With an upstream "foo", "/foo/v1/x" must split into "foo" and "/v1/x". A bare "/foo"
        // cannot meet this, so it has to come back unchanged.
        fuzz::check(r.clientPath.starts_with('/') && unrooted == r.upstream + r.clientPath,
                    "a path route does not split the path at the upstream's name");
    } else {
        fuzz::check(r.upstream == kDefaultUpstreamName, "an unchanged path went to a named upstream");
    }
}

void checkMapping(const std::vector<std::string_view>& in) {
    const std::string_view base = lineOr(in, 2);
    const std::string mapped = mapClientPath(base, std::string(lineOr(in, 1)));
    fuzz::check(mapped.find("//") == std::string::npos, "a mapped path holds a repeated slash");
    // Simply joining base "/v1" and path "/v1/chat" would give "/v1/v1/chat", which fails here.
    fuzz::check(!mapped.starts_with("/v1/v1/"), "a mapped path keeps a doubled version prefix");
}

void checkCleaning(std::string_view path) {
    const auto cleaned = cleanPathRedirect(path);
    if (!cleaned) {
        // No result means no redirect, which is right only for a path that is already clean.
        fuzz::check(isClean(path), "an unclean path is not redirected");
        return;
    }
    fuzz::check(isClean(*cleaned), "a redirect points at an unclean path");
    // Cleaning must settle in one step, or a client following the redirect would be redirected
    // again.
    fuzz::check(!cleanPathRedirect(*cleaned), "a redirect target is redirected again");
    if (path.ends_with('/')) fuzz::check(cleaned->ends_with('/'), "a redirect drops the trailing slash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> in = lines(std::string_view(reinterpret_cast<const char*>(data), size));
    checkRoute(in);
    checkMapping(in);
    checkCleaning(lineOr(in, 1));
    return 0;
}
