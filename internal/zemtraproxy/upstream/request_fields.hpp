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

// The header fields sent upstream: the client's, without hop-by-hop fields, with
// X-Forwarded-For appended. The visiting form spares the copies.
Headers upstreamRequestHeaders(const Headers& client, std::string_view clientAddress);
void forEachUpstreamRequestField(const Headers& client, std::string_view clientAddress,
                                 const std::function<void(std::string_view, std::string_view)>& f);
// A request that asks to switch protocols: an Upgrade field named by Connection.
bool wantsUpgrade(const Headers& client);

// The upstream's reply fields without hop-by-hop fields.
Headers clientReplyHeaders(const Headers& upstream);

}  // namespace zemtra
