#pragma once
// A decoded copy of a reply body the upstream encoded, for what reads it on the way through;
// the encoded bytes themselves go on to the client unchanged.

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "zemtraproxy/base/headers.hpp"

namespace zemtra {

enum class ContentCoding { Identity, Gzip, Deflate, Unreadable };

// The coding of a reply from its Content-Encoding field: none or "identity" is Identity, a
// single gzip or deflate coding is that one, anything else (another coding, codings stacked)
// is Unreadable.
ContentCoding contentCodingOf(const Headers& reply);

// The client's Accept-Encoding cut to the codings the proxy can read, for a request whose
// reply it reads: gzip, deflate and identity keep their weights; the rest ("*" too) go, and a
// field left with none offers identity. Without the field nothing changes.
void offerReadableCodings(Headers& request);

class ReplyDecoder {
public:
    explicit ReplyDecoder(ContentCoding coding);
    ~ReplyDecoder();
    ReplyDecoder(const ReplyDecoder&) = delete;
    ReplyDecoder& operator=(const ReplyDecoder&) = delete;

    // Decodes the next piece of the body, handing each decoded run to `out`. Once the body
    // proves broken nothing more comes out, and this says false.
    bool decode(std::string_view bytes, const std::function<void(std::string_view)>& out);

private:
    struct Stream;
    bool start(std::string_view first);

    ContentCoding coding_;
    std::unique_ptr<Stream> stream_;
    bool broken_ = false;
    bool ended_ = false;
    char held_ = 0;  // the first byte of a deflate body, until its second tells the wrapping
    bool holding_ = false;
};

}  // namespace zemtra
