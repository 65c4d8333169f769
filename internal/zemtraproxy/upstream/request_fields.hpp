#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "zemtraproxy/base/headers.hpp"

namespace zemtra {

// Tells the hop-by-hop fields of one message: the fixed list and every field its Connection
// names. Holds views into the message.
class HopByHop {
public:
    explicit HopByHop(const Headers& message);
    bool operator()(std::string_view name) const;

private:
    std::vector<std::string_view> named_;
};

// The client's header fields that go upstream, whatever carries them: without hop-by-hop
// fields, and without Host, Content-Length and Expect, which each transport sets itself (it
// names the upstream's host, frames the body, and the client's Expect was answered here);
// X-Forwarded-For appended. The visiting form spares the copies.
void forEachForwardedField(const Headers& client, std::string_view clientAddress,
                           const std::function<void(std::string_view, std::string_view)>& f);
Headers forwardedFields(const Headers& client, std::string_view clientAddress);
// A request that asks to switch protocols: an Upgrade field named by Connection.
bool wantsUpgrade(const Headers& client);

// The upstream's reply fields without hop-by-hop fields.
Headers clientReplyHeaders(const Headers& upstream);

}  // namespace zemtra
