#ifdef _WIN32

#include "zemtraproxy/base/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace zemtra {

namespace {

// The algorithm's pseudo-handle (Windows 10 and later) needs no provider opened and closed;
// mingw-w64's headers do not name it yet.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE (reinterpret_cast<BCRYPT_ALG_HANDLE>(0x41))
#endif

BCRYPT_HASH_HANDLE handle(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

}  // namespace

Sha256::Sha256() : state_(nullptr) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &hash, nullptr, 0, nullptr, 0, 0))) state_ = hash;
}

Sha256::~Sha256() {
    if (state_ != nullptr) ::BCryptDestroyHash(handle(state_));
}

void Sha256::update(std::string_view bytes) {
    if (state_ == nullptr) return;
    // Its length is a ULONG: long texts go in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kPiece);
        ::BCryptHashData(handle(state_), reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                         static_cast<ULONG>(piece.size()), 0);
        bytes.remove_prefix(piece.size());
    }
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    if (state_ != nullptr) ::BCryptFinishHash(handle(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish();
}

}  // namespace zemtra

#endif  // _WIN32
