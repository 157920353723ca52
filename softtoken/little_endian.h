// Little-endian integers in byte buffers, the byte order of every file the
// software token writes.
#ifndef ORDELIN_SOFTTOKEN_LITTLE_ENDIAN_H
#define ORDELIN_SOFTTOKEN_LITTLE_ENDIAN_H

#include <cstddef>
#include <cstdint>

namespace ordelin::softtoken {

inline uint64_t GetLittleEndian(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(GetLittleEndian(p, 2)); }
inline uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetLittleEndian(p, 4)); }
inline uint64_t GetU64(const uint8_t* p) { return GetLittleEndian(p, 8); }

inline void PutLittleEndian(uint8_t* p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace ordelin::softtoken

#endif
