/*
 * Table tests for the steps that decide where a request goes and how it is treated. route picks an
 * upstream from a header or from the first path segment and returns the client path that remains;
 * mapClientPath then rewrites a client path to suit an upstream's base, and finalPath joins base
 * and result. requestKindOf and cleanPathRedirect are checked on their own, from method and path
 * alone. The functions take their input as arguments, so the cases do not depend on one another or
 * on their order.
 */
#include "zemtraproxy/front/request_kind.hpp"
#include "zemtraproxy/front/routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zemtra {
namespace {

// The meaning of final depends on the table: in FinalPathTable it is the path after joining with
// the base, in NormalisesTheClientPath it is the output of mapClientPath alone.
struct MapCase {
    std::string base;
    std::string client;
    std::string final;
};

// A root base ("" or "/") gives known endpoints the /v1 prefix, while another base replaces it:
// with "/api", "/v1/chat/completions" is mapped to "/chat/completions" and joined to
// "/api/chat/completions". The trailing slash of a base counts: for the client path
// "/v1/chat/completions", "/v1/" yields "/v1/chat/completions" but "/v1" yields
// "/v1/v1/chat/completions".
TEST(MapClientPath, FinalPathTable) {
    const MapCase cases[] = {
        {"", "/v1/chat/completions", "/v1/chat/completions"},
        {"/", "/v1/chat/completions", "/v1/chat/completions"},
        {"", "/chat/completions", "/v1/chat/completions"},
        {"/", "/chat/completions", "/v1/chat/completions"},
        {"", "/models", "/v1/models"},
        {"/", "/models", "/v1/models"},
        {"", "/v1/v1/models", "/v1/models"},
        {"/", "/v1/v1/models", "/v1/models"},
        {"", "/other/x", "/other/x"},
        {"/", "/other/x", "/other/x"},
        {"/api", "/v1/chat/completions", "/api/chat/completions"},
        {"/api/", "/v1/models", "/api/models"},
        {"/api", "/v1", "/api"},
        {"/v1/", "/v1/chat/completions", "/v1/chat/completions"},
        {"/v1", "/v1/chat/completions", "/v1/v1/chat/completions"},
        {"/v1", "/chat/completions", "/v1/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("base \"" + c.base + "\" client " + c.client);
        // The same base goes into both calls, because the mapping decides by the base whether the
        // version prefix stays and the join then relies on that choice.
        EXPECT_EQ(finalPath(c.base, mapClientPath(c.base, c.client)), c.final);
    }
}

// Slashes are collapsed first, so "/v1//v1/models" becomes "/v1/v1/models" and then "/v1/models".
// With the order swapped, the doubled prefix would not be recognised.
TEST(MapClientPath, NormalisesTheClientPath) {
    const MapCase cases[] = {
        // Repeated slashes collapse before any prefix test.
        {"", "//models", "/v1/models"},
        {"/api", "/v1///chat//completions", "/chat/completions"},
        // Any number of doubled version prefixes is reduced to one.
        {"", "/v1/v1/v1/v1/models", "/v1/models"},
        {"", "/v1//v1/models", "/v1/models"},
        // Plain prefix tests, in order.
        {"", "/modelsx", "/v1/modelsx"},
        {"", "/completions", "/v1/completions"},
        {"", "/embeddings", "/v1/embeddings"},
        {"/", "/v1", "/v1"},
        // "/v1x" is not versioned, so a non-root base keeps it.
        {"/api", "/v1x/models", "/v1x/models"},
        {"/api", "/models", "/models"},
        {"/api", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("base \"" + c.base + "\" client " + c.client);
        // The base does not appear in these results: "/api" with "/models" stays "/models", since
        // joining is left to finalPath.
        EXPECT_EQ(mapClientPath(c.base, c.client), c.final);
    }
}

struct RouteCase {
    std::string header;  // empty: no header sent
    std::string path;
    std::string upstream;
    std::string clientPath;
};

TEST(Route, HeaderThenPathSegmentThenDefault) {
    // The names differ in case on purpose: the path "/remote/x" and the header "LOCAL" must both
    // miss their near matches and end at "default".
    const UpstreamMap upstreams = {{"default", "http://127.0.0.1:8888"},
                                   {"local", "http://127.0.0.1:9000/v1"},
                                   {"Remote", "http://10.0.0.2"}};
    // A path segment names an upstream only when a slash follows it: "/local/" selects local and
    // leaves "/", while "/local" goes to default with its path untouched.
    const RouteCase cases[] = {
        {"", "/local/v1/models", "local", "/v1/models"},
        {"", "/local/v1/chat/completions", "local", "/v1/chat/completions"},
        {"", "/local/", "local", "/"},
        {"", "/local", "default", "/local"},
        {"", "/", "default", "/"},
        {"", "/v1/models", "default", "/v1/models"},
        {"", "/default/x", "default", "/x"},
        // Names match exactly, case included.
        {"", "/remote/x", "default", "/remote/x"},
        {"", "/Remote/x", "Remote", "/x"},
        // The header wins over the path and keeps the whole path.
        {"local", "/v1/models", "local", "/v1/models"},
        {"Remote", "/local/v1/models", "Remote", "/local/v1/models"},
        // An unknown or empty header falls through to the path.
        {"nowhere", "/local/v1/models", "local", "/v1/models"},
        {"nowhere", "/v1/models", "default", "/v1/models"},
        {"LOCAL", "/v1/models", "default", "/v1/models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("header \"" + c.header + "\" path " + c.path);
        Headers headers;
        // An empty string adds no header at all, so a header sent with an empty value is not tried
        // here but in the next test.
        if (!c.header.empty()) headers.add(kUpstreamHeader, c.header);
        const Route r = route(headers, c.path, upstreams);
        EXPECT_EQ(r.upstream, c.upstream);
        EXPECT_EQ(r.clientPath, c.clientPath);
    }
}

TEST(Route, HeaderNameIgnoresCaseAndFirstValueCounts) {
    const UpstreamMap upstreams = {{"default", "http://a"}, {"local", "http://b"}, {"far", "http://c"}};
    Headers headers;
    headers.add("x-zemtra-upstream", "far");
    headers.add("X-Zemtra-Upstream", "local");
    const Route r = route(headers, "/v1/models", upstreams);
    EXPECT_EQ(r.upstream, "far");
    EXPECT_EQ(r.clientPath, "/v1/models");

    // The first value decides even when it is empty: the later "far" is not consulted, and the
    // choice falls to the path, whose first segment is local.
    Headers emptyFirst;
    emptyFirst.add("X-ZEMTRA-UPSTREAM", "");
    emptyFirst.add("X-Zemtra-Upstream", "far");
    EXPECT_EQ(route(emptyFirst, "/local/x", upstreams).upstream, "local");
}

// The endpoint must be the end of the path and include its leading slash, so a trailing slash, a
// further segment or a bare "chat/completions" gives no kind. The method is compared with case,
// hence "post" gives none either.
TEST(RequestKind, PostsEndingInAKnownEndpointHaveTheirFormat) {
    struct Case {
        std::string method;
        std::string path;
        std::optional<ApiFormat> format;
    };
    const Case cases[] = {
        {"POST", "/v1/chat/completions", ApiFormat::ChatCompletions},
        {"POST", "/local/chat/completions", ApiFormat::ChatCompletions},
        {"POST", "/chat/completions", ApiFormat::ChatCompletions},
        {"POST", "/v1/responses", ApiFormat::Responses},
        {"POST", "/v1/messages", ApiFormat::Messages},
        {"GET", "/v1/chat/completions", std::nullopt},
        {"GET", "/v1/responses", std::nullopt},
        {"post", "/v1/chat/completions", std::nullopt},
        {"POST", "/v1/chat/completions/x", std::nullopt},
        {"POST", "/v1/chat/completions/", std::nullopt},
        {"POST", "/v1/completions", std::nullopt},
        {"POST", "/v1/messages/count_tokens", std::nullopt},
        {"POST", "/v1/responses/compact", std::nullopt},
        {"POST", "chat/completions", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<RequestKind> kind = requestKindOf(c.method, c.path);
        // This has to be an ASSERT: the lines below dereference both optionals, which is valid
        // only once they are known to agree.
        ASSERT_EQ(kind.has_value(), c.format.has_value()) << c.method << ' ' << c.path;
        if (!kind) continue;
        EXPECT_EQ(kind->format, *c.format) << c.path;
        EXPECT_TRUE(kind->holdsBody) << c.path;
    }
}

// An empty optional means the path is already clean and needs no redirect. A ".." with nothing
// left to remove is dropped: in "/a/b/../../../c" the first two remove b and a, the third does
// nothing, and "/c" remains. A trailing slash survives cleaning, so "/a/./" becomes "/a/" but
// "/a/." becomes "/a".
TEST(CleanPathRedirect, RedirectsOnlyUncleanPaths) {
    struct Case {
        std::string path;
        std::optional<std::string> redirect;
    };
    const Case cases[] = {
        {"/v1//models", "/v1/models"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../x", "/x"},
        {"//", "/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/a/./", "/a/"},
        {"/a/.", "/a"},
        {"/a/b/../../../c", "/c"},
        {"/a//b//", "/a/b/"},
        {"/v1/models/.", "/v1/models"},
        {"", "/"},
        {"v1/models", "/v1/models"},
        {"/local/", std::nullopt},
        {"/", std::nullopt},
        {"/a/b/", std::nullopt},
        {"/health", std::nullopt},
        {"/v1/chat/completions", std::nullopt},
        // Dots inside a segment are ordinary characters.
        {"/a/..b/.c/...", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPathRedirect(c.path), c.redirect) << "path \"" << c.path << '"';
    }
}

}  // namespace
}  // namespace zemtra
