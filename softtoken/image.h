// The token image: everything one software token holds, and its file format.
//
// Format, version 1, all integers little-endian, identical on every platform:
//
//   offset  size  field
//        0     8  magic "VZSTOKEN"
//        8     2  format version (1)
//       10     2  flags (0)
//       12     4  total length of the image in bytes, checksum included
//       16     4  capacity: bytes available to file contents
//       20     4  PBKDF2 iterations of both PIN hashes
//       24    16  token id: random, chosen at initialisation
//       40     4  serial length (0 to 64)
//       44    64  serial bytes, zero-padded
//      108    60  user PIN record
//      168    60  SO PIN record
//      228     4  file count
//      232     .  files, ids strictly ascending: id (4, signed), size (4), content
//    end-4     4  CRC-32 (IEEE) of every byte before it
//
//   PIN record: state (4: 0 unset, 1 set), tries allowed (4, 0 = unlimited),
//   tries left (4), salt (16), PBKDF2-HMAC-SHA256 hash (32). An unset record
//   is all zeros.
//
// The parser accepts only the canonical form that SerializeImage writes, so
// parse and serialise round-trip byte for byte.
#ifndef ORDELIN_SOFTTOKEN_IMAGE_H
#define ORDELIN_SOFTTOKEN_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "crypto/secure_bytes.h"

namespace ordelin::softtoken {

constexpr uint16_t IMAGE_VERSION = 1;
constexpr size_t IMAGE_HEADER_SIZE = 232;
constexpr size_t MAX_SERIAL_LENGTH = 64;
constexpr size_t SALT_LENGTH = 16;
constexpr size_t HASH_LENGTH = 32;
constexpr size_t TOKEN_ID_LENGTH = 16;
constexpr uint32_t DEFAULT_CAPACITY = 32 * 1024;
constexpr uint32_t MAX_CAPACITY = 16 * 1024 * 1024;
constexpr uint32_t MAX_FILES = 4096;
constexpr uint32_t DEFAULT_MAX_TRIES = 6;
constexpr uint32_t MAX_TRIES_LIMIT = 1000;
constexpr uint32_t DEFAULT_KDF_ITERATIONS = 20000;
constexpr uint32_t MIN_KDF_ITERATIONS = 1000;
constexpr uint32_t MAX_KDF_ITERATIONS = 10000000;
// The largest image a valid token can have: header, file table, contents, checksum.
constexpr size_t MAX_IMAGE_SIZE = IMAGE_HEADER_SIZE + size_t{MAX_FILES} * 8 + MAX_CAPACITY + 4;

using TokenId = std::array<uint8_t, TOKEN_ID_LENGTH>;

struct PinRecord {
    bool set = false;
    uint32_t maxTries = 0;  // 0: unlimited
    uint32_t triesLeft = 0;
    std::array<uint8_t, SALT_LENGTH> salt{};
    std::array<uint8_t, HASH_LENGTH> hash{};

    bool Locked() const { return set && maxTries != 0 && triesLeft == 0; }
};

struct TokenImage {
    TokenId tokenId{};
    std::string serial;  // any bytes, a zero byte included
    uint32_t capacity = DEFAULT_CAPACITY;
    uint32_t kdfIterations = DEFAULT_KDF_ITERATIONS;
    PinRecord userPin;
    PinRecord soPin;
    std::map<int32_t, SecureBytes> files;

    uint32_t Used() const;
    uint32_t FreeSpace() const { return capacity - Used(); }
};

enum class ParseError {
    None,
    TooShort,
    BadMagic,
    UnsupportedVersion,
    BadLength,
    BadChecksum,
    BadHeader,
    BadPinRecord,
    BadFileTable,
};

// A short English phrase for messages ("checksum mismatch").
const char* Describe(ParseError error);

SecureBytes SerializeImage(const TokenImage& image);

// Fills *out only when the whole image is valid.
ParseError ParseImage(const uint8_t* data, size_t size, TokenImage* out);

uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace ordelin::softtoken

#endif
