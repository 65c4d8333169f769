/*
 * Computes SHA-256 digests through OpenSSL on platforms other than Windows, fed piece by piece
 * through an object that owns its context, or in one call.
 */
#ifndef _WIN32

#include "zemtraproxy/base/sha256.hpp"

#include <openssl/evp.h>

namespace zemtra {

namespace {

EVP_MD_CTX* context(void* state) { return static_cast<EVP_MD_CTX*>(state); }

}  // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context(state_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(context(state_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context(state_), bytes.data(), bytes.size()); }

Sha256::Digest Sha256::finish() {
    Digest digest{};
    // The finalised context takes no more bytes until it is initialised again, which happens only
    // in the constructor.
    EVP_DigestFinal_ex(context(state_), digest.data(), nullptr);
    return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
    Digest digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace zemtra

#endif  // _WIN32
