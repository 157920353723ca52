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

constexpr uint16_t kImageVersion = 1;
constexpr size_t kImageHeaderSize = 232;
constexpr size_t kMaxSerialLength = 64;
constexpr size_t kSaltLength = 16;
constexpr size_t kHashLength = 32;
constexpr size_t kTokenIdLength = 16;
constexpr uint32_t kDefaultCapacity = 32 * 1024;
constexpr uint32_t kMaxCapacity = 16 * 1024 * 1024;
constexpr uint32_t kMaxFiles = 4096;
constexpr uint32_t kDefaultMaxTries = 6;
constexpr uint32_t kMaxTriesLimit = 1000;
constexpr uint32_t kDefaultKdfIterations = 20000;
constexpr uint32_t kMinKdfIterations = 1000;
constexpr uint32_t kMaxKdfIterations = 10000000;
// The largest image a valid token can have: header, file table, contents, checksum.
constexpr size_t kMaxImageSize = kImageHeaderSize + size_t{kMaxFiles} * 8 + kMaxCapacity + 4;

using TokenId = std::array<uint8_t, kTokenIdLength>;

struct PinRecord {
    bool set = false;
    uint32_t max_tries = 0;  // 0: unlimited
    uint32_t tries_left = 0;
    std::array<uint8_t, kSaltLength> salt{};
    std::array<uint8_t, kHashLength> hash{};

    bool locked() const { return set && max_tries != 0 && tries_left == 0; }
};

struct TokenImage {
    TokenId token_id{};
    std::string serial;  // any bytes, a zero byte included
    uint32_t capacity = kDefaultCapacity;
    uint32_t kdf_iterations = kDefaultKdfIterations;
    PinRecord user_pin;
    PinRecord so_pin;
    std::map<int32_t, SecureBytes> files;

    uint32_t used() const;
    uint32_t free_space() const { return capacity - used(); }
};

enum class ParseError {
    kNone,
    kTooShort,
    kBadMagic,
    kUnsupportedVersion,
    kBadLength,
    kBadChecksum,
    kBadHeader,
    kBadPinRecord,
    kBadFileTable,
};

// A short English phrase for messages ("checksum mismatch").
const char* Describe(ParseError error);

SecureBytes SerializeImage(const TokenImage& image);

// Fills *out only when the whole image is valid.
ParseError ParseImage(const uint8_t* data, size_t size, TokenImage* out);

uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace ordelin::softtoken

#endif
