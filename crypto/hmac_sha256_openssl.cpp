// HMAC-SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

#include "crypto/hmac_sha256.h"

namespace ordelin {

// out must hold 32 bytes even when the call fails, since the failure path writes all of them.
bool HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
                std::size_t messageLength, std::uint8_t* out) {
    // Stands in for an empty key or message, whose pointer may be null; with length 0 its byte is
    // not read.
    static const std::uint8_t NO_BYTES[1] = {0};
    unsigned int length = 0;
    // The key length is tested first because HMAC takes it as an int.
    const bool ok =
        keyLength <= INT_MAX &&
        HMAC(EVP_sha256(), keyLength > 0 ? key : NO_BYTES, static_cast<int>(keyLength),
             messageLength > 0 ? message : NO_BYTES, messageLength, out, &length) != nullptr &&
        length == HMAC_SHA256_LEN;
    if (!ok) std::memset(out, 0, HMAC_SHA256_LEN);
    return ok;
}

}  // namespace ordelin
