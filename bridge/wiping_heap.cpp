// Every block this program frees is zeroed first. Requests carry PINs, and
// not every buffer they pass through is one of ours to wipe: the JSON
// parser's own token buffers, for one, are freed with the PIN still in them.
// Replacing the global allocation functions makes the heap itself wipe what
// it takes back, whoever allocated it.
#include <cstdlib>
#include <new>

#include "bridge/platform.h"
#include "crypto/secure_bytes.h"

void* operator new(std::size_t size) {
    for (;;) {
        if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    ordelin::SecureWipe(p, ordelin::bridge::HeapBlockSize(p));
    std::free(p);
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
