/*
 * Works out how a reply's body is compressed, limits what a request offers to codings that can be
 * decoded here, and inflates gzip and deflate bodies piece by piece with zlib. A decoder keeps its
 * zlib state between decode() calls, so the pieces must come in order. Output goes to the callback
 * in chunks of up to 16 KiB, whose views are overwritten by the next chunk.
 */
#include "zemtraproxy/replies/reply_decoder.hpp"

#include <optional>
#include <string>

#include <zlib.h>

namespace zemtra {

namespace {

constexpr std::size_t kOutput = 16 * 1024;

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Nothing means an unknown coding, which callers must keep apart from Identity, where the bytes
// are plain.
std::optional<ContentCoding> codingNamed(std::string_view name) {
    if (name.empty() || equalsNoCase(name, "identity")) return ContentCoding::Identity;
    if (equalsNoCase(name, "gzip") || equalsNoCase(name, "x-gzip")) return ContentCoding::Gzip;
    if (equalsNoCase(name, "deflate")) return ContentCoding::Deflate;
    return std::nullopt;
}

}  // namespace

// "gzip, identity" gives Gzip, while "gzip, deflate" or any unknown name gives Unreadable.
ContentCoding contentCodingOf(const Headers& reply) {
    ContentCoding coding = ContentCoding::Identity;
    bool unreadable = false;
    forEachToken(reply, "Content-Encoding", [&](std::string_view token) {
        const std::optional<ContentCoding> named = codingNamed(token);
        if (!named) {
            unreadable = true;
        } else if (*named != ContentCoding::Identity) {
            if (coding != ContentCoding::Identity) unreadable = true;  // stacked codings
            coding = *named;
        }
    });
    return unreadable ? ContentCoding::Unreadable : coding;
}

// Kept tokens retain their parameters: "br, gzip;q=0.8" becomes "gzip;q=0.8", and "br" alone
// becomes "identity". A request without the header is left without it.
void offerReadableCodings(Headers& request) {
    if (!request.has("Accept-Encoding")) return;
    std::string offered;
    forEachToken(request, "Accept-Encoding", [&](std::string_view token) {
        const std::string_view name = trimBlanks(token.substr(0, token.find(';')));
        if (name.empty() || !codingNamed(name)) return;
        if (!offered.empty()) offered += ", ";
        offered += token;
    });
    request.set("Accept-Encoding", offered.empty() ? "identity" : offered);
}

struct ReplyDecoder::Stream {
    z_stream z{};
    std::array<unsigned char, kOutput> output{};
    ~Stream() { inflateEnd(&z); }
};

// Any other coding starts out broken, so decode() returns false from the first call.
ReplyDecoder::ReplyDecoder(ContentCoding coding) : coding_(coding) {
    broken_ = coding != ContentCoding::Gzip && coding != ContentCoding::Deflate;
}

ReplyDecoder::~ReplyDecoder() = default;

// Reads the first two bytes to choose the format, so the caller must supply at least two.
bool ReplyDecoder::start(std::string_view first) {
    // gzip is always wrapped; deflate is meant to be (zlib), but some servers send it bare.
    int windowBits = 15 + 16;
    if (coding_ == ContentCoding::Deflate) {
        const auto b0 = static_cast<unsigned char>(first[0]);
        const auto b1 = static_cast<unsigned char>(first[1]);
        // A zlib header has method 8, a window size code up to 7 and a 16-bit value divisible by
        // 31. The bytes 78 9C pass, as 0x789C is 30876, or 31 times 996; a negative windowBits
        // tells zlib to expect no header.
        const bool wrapped = (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
        windowBits = wrapped ? 15 : -15;
    }
    stream_ = std::make_unique<Stream>();
    return inflateInit2(&stream_->z, windowBits) == Z_OK;
}

bool ReplyDecoder::decode(std::string_view bytes, const std::function<void(std::string_view)>& out) {
    if (broken_ || ended_ || bytes.empty()) return !broken_;
    std::string joined;
    if (!stream_) {
        if (holding_) {
            // A lone first byte kept from an earlier call goes back in front. The joined string
            // lives outside this block because zlib reads from it until the call returns.
            joined.assign(1, held_);
            joined.append(bytes);
            bytes = joined;
            holding_ = false;
        }
        if (bytes.size() < 2) {
            held_ = bytes[0];
            holding_ = true;
            return true;
        }
        if (!start(bytes)) {
            broken_ = true;
            return false;
        }
    }
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    while (true) {
        z.next_out = stream_->output.data();
        z.avail_out = static_cast<uInt>(stream_->output.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = stream_->output.size() - z.avail_out;
        if (produced > 0) out(std::string_view(reinterpret_cast<const char*>(stream_->output.data()), produced));
        if (result == Z_STREAM_END) {
            if (coding_ != ContentCoding::Gzip) {
                ended_ = true;
                return true;
            }
            // A gzip body may hold several members one after another.
            if (inflateReset(&z) != Z_OK) {
                // The reset keeps the unread input, so the loop goes on with the next member; if
                // none is left, the next call starts with it.
                broken_ = true;
                return false;
            }
            if (z.avail_in == 0) return true;
            continue;
        }
        // No progress was possible, as happens when the last round used up the input and filled
        // the output exactly. This is not an error in the data.
        if (result == Z_BUF_ERROR && produced == 0) return true;  // wants the next piece
        if (result != Z_OK && result != Z_BUF_ERROR) {
            broken_ = true;
            return false;
        }
        // Spare room in the output means zlib has nothing more to give for this input. A full
        // buffer may leave output pending inside zlib, so the loop runs again even with no input
        // left.
        if (z.avail_in == 0 && z.avail_out > 0) return true;
    }
}

}  // namespace zemtra
