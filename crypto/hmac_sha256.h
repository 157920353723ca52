// HMAC-SHA-256 from the platform's cryptographic library; one implementation
// per platform (hmac_sha256_<platform>.cpp).
#ifndef ORDELIN_CRYPTO_HMAC_SHA256_H
#define ORDELIN_CRYPTO_HMAC_SHA256_H

#include <cstddef>
#include <cstdint>

namespace ordelin {

constexpr std::size_t HMAC_SHA256_LEN = 32;

// The MAC of message under key into out[HMAC_SHA256_LEN]. False when the
// library fails; out is then zeroed.
bool HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
                std::size_t messageLength, std::uint8_t* out);

}  // namespace ordelin

#endif  // ORDELIN_CRYPTO_HMAC_SHA256_H
