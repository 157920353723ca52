// Small helpers shared by the key operations.
#ifndef ORDELIN_KEYOPS_TEXT_BUFFER_H
#define ORDELIN_KEYOPS_TEXT_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ordelin::keyops {

// Bytes of a host string up to its first zero byte (a host may pass embedded
// zeros; the token methods never look past the first).
inline std::uint32_t TextLength(const std::string& s) {
    return static_cast<std::uint32_t>(std::strlen(s.c_str()));
}

// The text at the start of a buffer, up to its first zero byte.
template <typename Buffer>
std::string TextUpToZero(const Buffer& buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), 0);
    return std::string(buffer.begin(), end);
}

}  // namespace ordelin::keyops

#endif  // ORDELIN_KEYOPS_TEXT_BUFFER_H
