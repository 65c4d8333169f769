#pragma once

#include <string_view>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/base/headers.hpp"

namespace zemtra {

// The road of a reply to the client. Wrappers (usage accounting, notices) implement it
// around another writer; the innermost one writes to the client's connection.
class ReplyWriter {
public:
    virtual ~ReplyWriter() = default;

    // Header fields of the reply; changes count until the head is written.
    virtual Headers& header() = 0;
    // Sends the head with this status; the first write sends a 200 head when none was written.
    virtual void writeHeader(int status) = 0;
    virtual Error write(std::string_view bytes) = 0;
    virtual Error flush() = 0;
    // Trailer fields, sent after the last body byte when the reply's framing can carry them.
    virtual void writeTrailers(const Headers& trailers) = 0;
};

}  // namespace zemtra
