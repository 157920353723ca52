// Byte buffers for key material: wiped before their memory goes back to the heap.
#ifndef ORDELIN_CRYPTO_SECURE_BYTES_H
#define ORDELIN_CRYPTO_SECURE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ordelin {

// Overwrites n bytes at p with zeros in a way the optimiser may not drop.
inline void SecureWipe(void* p, std::size_t n) {
    if (p == nullptr || n == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    // A plain memset, then a barrier that claims to read the memory, so the stores stay.
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
#endif
}

// Allocator that wipes every block before freeing it.
template <typename T>
struct WipingAllocator {
    // value_type, allocate and deallocate are the names std containers call.
    // NOLINTBEGIN(readability-identifier-naming)
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    // NOLINTEND(readability-identifier-naming)
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

// Owning buffer for key bytes and other secrets.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Drops a secret now rather than at the end of its scope: the buffer's memory
// is wiped and released, and the buffer is left empty.
inline void Wipe(SecureBytes& bytes) { SecureBytes().swap(bytes); }

// The same for a PIN or other secret text held in a plain string: its
// characters and any spare capacity are zeroed before it is emptied.
inline void Wipe(std::string& text) noexcept {
    SecureWipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace ordelin

#endif  // ORDELIN_CRYPTO_SECURE_BYTES_H
