/*
 * Filters header fields between the client's side and the upstream's. A HopByHop is built from one
 * message and then asked about each of its names, for requests and replies alike. Requests go
 * through forEachForwardedField(), which also rebuilds X-Forwarded-For and Te; forwardedFields()
 * is the same walk with copies collected into a Headers.
 */
#include "zemtraproxy/upstream/request_fields.hpp"

#include <array>


namespace zemtra {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

}  // namespace

HopByHop::HopByHop(const Headers& message) {
    forEachToken(message, "Connection", [&](std::string_view token) {
        if (!token.empty()) named_.push_back(token);
    });
}

bool HopByHop::operator()(std::string_view name) const {
    for (const auto fixed : kHopByHop) {
        if (equalsIgnoreCase(name, fixed)) return true;
    }
    // With "Connection: X-Trace", the field X-Trace is dropped too, in whatever case it is
    // written.
    for (const auto named : named_) {
        if (equalsIgnoreCase(name, named)) return true;
    }
    return false;
}

void forEachForwardedField(const Headers& client, std::string_view clientAddress,
                           const std::function<void(std::string_view, std::string_view)>& f) {
    const HopByHop hopByHop(client);
    std::string forwarded;
    bool forwardedSent = false;
    const auto forwardedFor = [&] {
        // Several fields are folded into one: values "a" and "b" from client address "c" become
        // "a, b, c".
        for (auto value : client.values("X-Forwarded-For")) forwarded.append(value).append(", ");
        forwarded += clientAddress;
        forwardedSent = true;
        // The view points into a local string, so f must copy what it keeps.
        f("X-Forwarded-For", forwarded);
    };
    for (const auto& [name, value] : client) {
        if (hopByHop(name) || equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
            equalsIgnoreCase(name, "Expect")) {
            continue;
        }
        if (equalsIgnoreCase(name, "X-Forwarded-For")) {
            if (!forwardedSent) forwardedFor();  // in the place of the first
            continue;
        }
        f(name, value);
    }
    // The loop dropped Te as hop-by-hop; of its tokens only "trailers" is stated anew.
    if (hasToken(client, "Te", "trailers")) f("Te", "trailers");
    if (!forwardedSent) forwardedFor();
}

Headers forwardedFields(const Headers& client, std::string_view clientAddress) {
    Headers out;
    forEachForwardedField(client, clientAddress, [&](std::string_view name, std::string_view value) {
        out.add(std::string(name), std::string(value));
    });
    return out;
}

bool wantsUpgrade(const Headers& client) {
    return !client.get("Upgrade").empty() && hasToken(client, "Connection", "upgrade");
}

// The reply's trailers pass through here as well; only a Connection field among the given fields
// counts.
Headers clientReplyHeaders(const Headers& upstream) {
    Headers out;
    const HopByHop hopByHop(upstream);
    for (const auto& [name, value] : upstream) {
        if (!hopByHop(name)) out.add(name, value);
    }
    return out;
}

}  // namespace zemtra
