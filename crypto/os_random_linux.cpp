// Secure random bytes on Linux: getrandom(2) from the kernel's pool.
#if !defined(__linux__)
#error "os_random_linux.cpp is for Linux only"
#endif

#include <sys/random.h>

#include <cerrno>

#include "crypto/os_random.h"

namespace ordelin {

bool FillFromOsRandom(uint8_t* buffer, std::size_t n) {
    while (n != 0) {
        // Flags 0: block until the pool has been seeded once, never hand out early bytes.
        const ssize_t got = getrandom(buffer, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace ordelin
