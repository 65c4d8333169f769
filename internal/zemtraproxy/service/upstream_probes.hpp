#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/service/probe_results.hpp"

namespace zemtra {

inline constexpr std::chrono::seconds kModelListTimeout{10};
inline constexpr std::chrono::seconds kTestMessageTimeout{60};
inline constexpr std::size_t kModelListCap = 1 << 20;
inline constexpr std::size_t kChatReplyCap = 4 << 20;

// Asks the upstream for its model list ("/v1/models", then "/models"). Every outcome,
// errors included, is in the record. Logs nothing. Redirects are not followed: a 3xx is
// reported with its Location. A stop ends it at once.
UpstreamTest TestUpstream(std::string_view url, std::stop_token stop = {});

// Sends the first listed model a one-line chat request, straight to the upstream or through
// the proxy by the upstream's name. Every outcome is in the record. Logs nothing. Redirects
// are not followed; a stop ends it at once.
MessageTest SendTestMessage(std::string_view name, std::string_view url, bool viaProxy, const Server& proxy,
                            std::stop_token stop = {});

}  // namespace zemtra
