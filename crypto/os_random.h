// The operating system's cryptographically secure random source; one implementation per
// platform (os_random_<platform>.cpp).
#ifndef ORDELIN_CRYPTO_OS_RANDOM_H
#define ORDELIN_CRYPTO_OS_RANDOM_H

#include <cstddef>
#include <cstdint>

namespace ordelin {

// Fills n bytes at buffer. Returns false if the source fails; the bytes are then undefined.
bool FillFromOsRandom(uint8_t* buffer, std::size_t n);

}  // namespace ordelin

#endif  // ORDELIN_CRYPTO_OS_RANDOM_H
