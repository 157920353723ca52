// Secure random bytes on Windows: the system's preferred CNG generator.
#if !defined(_WIN32)
#error "os_random_win32.cpp is for Windows only"
#endif

// windows.h first: bcrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "crypto/os_random.h"

namespace ordelin {

bool FillFromOsRandom(uint8_t* buffer, std::size_t n) {
    while (n != 0) {
        const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, buffer, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return false;
        buffer += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace ordelin
