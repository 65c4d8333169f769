#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zemtra {

// SHA-256 from the system's own implementation: OpenSSL's libcrypto on POSIX, where libcurl
// brings it anyway, and BCrypt on Windows, where libcurl's TLS is the system's and nothing
// else would need OpenSSL.
class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Fed in pieces, so hashing a long text never needs it whole.
    void update(std::string_view bytes);
    // The digest of everything fed; feeding ends with it.
    Digest finish();

    static Digest of(std::string_view bytes);

private:
    void* state_;  // EVP_MD_CTX on POSIX, a BCrypt hash handle on Windows
};

// Lower-case hex, two digits a byte.
inline std::string hexOf(const Sha256::Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

}  // namespace zemtra
