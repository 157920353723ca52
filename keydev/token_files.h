// What the control keeps on a token: three files known by number, each exactly
// as long as its content, with no header, length prefix or checksum of ours.
#ifndef ORDELIN_KEYDEV_TOKEN_FILES_H
#define ORDELIN_KEYDEV_TOKEN_FILES_H

#include <cstdint>

namespace ordelin::keydev {

// Slots 0 to KEY_SLOT_COUNT - 1 are tried by every scan.
constexpr std::int32_t KEY_SLOT_COUNT = 7;

// The enrolled user name: its 8-bit bytes, no terminating zero, 0 to 256 bytes.
constexpr std::int32_t FILE_ID_USERNAME = 20;
// The token's triple-DES key: TDES_KEY_LEN raw bytes (K1, K2, K3). Readers also take
// other lengths and hand them to the engine as key material.
constexpr std::int32_t FILE_ID_KEYDATA = 21;
// The page's own block, 1 to 1500 bytes; absent while no block is stored.
constexpr std::int32_t FILE_ID_USERDATA = 23;

constexpr std::uint32_t MAX_USER_NAME_LEN = 256;
constexpr std::uint32_t MAX_USER_DATA_LEN = 1500;
// No token holds a file or a serial number longer than this (its whole store is
// smaller); a longer length from the library is a fault of the library.
constexpr std::uint32_t MAX_TOKEN_LENGTH = 16u * 1024u * 1024u;

// Existence flag preset before every VZHasFileExist; the library sets 1 or 0.
constexpr std::int32_t FILE_FLAG_UNKNOWN = 2;
constexpr std::int32_t FILE_FLAG_PRESENT = 1;
constexpr std::int32_t FILE_FLAG_ABSENT = 0;

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_TOKEN_FILES_H
