// HMAC-SHA-256 through Windows CNG (BCrypt).
#if !defined(_WIN32)
#error "hmac_sha256_win32.cpp is for Windows only"
#endif

// windows.h first: bcrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstring>

#include "crypto/hmac_sha256.h"

namespace ordelin {

namespace {

// Closes the provider on every return path. Compute declares it before the Hash, so it is
// destroyed after it and the hash handle goes first.
struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr) BCryptDestroyHash(handle);
    }
};

// Returns false at the first failing step and may leave out untouched; HmacSha256 does the zeroing
// for all of these exits.
bool Compute(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
             std::size_t messageLength, std::uint8_t* out) {
    // CNG lengths are ULONG, 32 bits even in a 64-bit process, so a larger size_t would be cut
    // short by the casts below.
    if (keyLength > ULONG_MAX || messageLength > ULONG_MAX) return false;
    Algorithm algorithm;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM,
                                                    nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return false;
    // CNG takes non-const buffers but only reads the key and the message.
    static std::uint8_t noBytes[1] = {0};
    Hash hash;
    // The null hash object of size 0 lets CNG allocate its own, which BCryptDestroyHash frees.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0,
                                         keyLength > 0 ? const_cast<PUCHAR>(key) : noBytes,
                                         static_cast<ULONG>(keyLength), 0)))
        return false;
    // An empty message skips this step; finishing at once gives the MAC of zero bytes.
    if (messageLength > 0 &&
        !BCRYPT_SUCCESS(BCryptHashData(hash.handle, const_cast<PUCHAR>(message),
                                       static_cast<ULONG>(messageLength), 0)))
        return false;
    // The size passed must equal the digest length, 32 for SHA-256.
    return BCRYPT_SUCCESS(
        BCryptFinishHash(hash.handle, out, static_cast<ULONG>(HMAC_SHA256_LEN), 0));
}

}  // namespace

bool HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
                std::size_t messageLength, std::uint8_t* out) {
    const bool ok = Compute(key, keyLength, message, messageLength, out);
    if (!ok) std::memset(out, 0, HMAC_SHA256_LEN);
    return ok;
}

}  // namespace ordelin
