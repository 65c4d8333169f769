#pragma once
// Telling a server's refusal of a request for the signed reasoning it holds or lacks, which the
// proxy answers by sending the turn once more another way, from any other reply.

#include <string_view>

#include "zemtraproxy/compression/api_format.hpp"

namespace zemtra {

// True for the replies the hosted servers give a request whose signed reasoning they cannot
// verify, or miss where they require it: Messages "Invalid `signature` in `thinking` block" and
// "a final `assistant` message must start with a thinking block", Responses
// `invalid_encrypted_content` and an item "provided without its required 'reasoning' item".
bool isReasoningRefusal(ApiFormat format, int status, std::string_view body);

}  // namespace zemtra
