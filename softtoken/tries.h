// The try record: the PIN retry counters kept beside the image
// (token-N.tries), so that spending and restoring a try is one small write in
// place instead of a rewrite of the whole image.
//
// Format, version 1, all integers little-endian: a file of exactly 1024
// bytes holding two copies of the record, at offsets 0 and 512 (each in a
// disk sector of its own; the rest of each half is zero):
//
//   offset  size  field
//        0     8  magic "VZSTRIES"
//        8     2  format version (1)
//       10     2  flags (0)
//       12     8  sequence number: one more at every write
//       20    16  token id of the image the counters belong to
//       36    24  user PIN entry
//       60    24  SO PIN entry
//       84     4  CRC-32 (IEEE) of every byte of the copy before it
//
//   PIN entry: salt of the PIN it counts for (16), tries allowed (4), tries
//   left (4). An entry of zeros counts for no PIN.
//
// A write replaces the copy that is not current and leaves the current one
// alone, so a write cut short (a crash, a torn sector) spoils at most the
// copy it was writing. The current copy is the sound one with the higher
// sequence number.
//
// An entry speaks for the image's PIN when the token id, the salt and the
// tries allowed are the image's: its tries left are then the PIN's counter.
// Otherwise (no record yet, or a PIN set since with a new salt) the image's
// own counter counts.
#ifndef ORDELIN_SOFTTOKEN_TRIES_H
#define ORDELIN_SOFTTOKEN_TRIES_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/secure_bytes.h"
#include "softtoken/image.h"

namespace ordelin::softtoken {

constexpr size_t TRIES_FILE_SIZE = 1024;
constexpr size_t TRIES_COPY_SPACING = 512;
constexpr int TRIES_COPIES = 2;

struct TriesEntry {
    std::array<uint8_t, SALT_LENGTH> salt{};
    uint32_t maxTries = 0;
    uint32_t triesLeft = 0;
};

struct TriesRecord {
    uint64_t sequence = 0;
    TokenId tokenId{};
    TriesEntry user;
    TriesEntry so;
};

// What a try record file holds: its current copy, or nothing sound.
struct TriesFile {
    bool sound = false;
    int current = 0;  // which copy, 0 or 1
    TriesRecord record;
};

// The record of the image's counters as they are, numbered sequence.
TriesRecord TriesOf(const TokenImage& image, uint64_t sequence);

// One copy, zero-padded to TRIES_COPY_SPACING bytes.
SecureBytes SerializeTriesCopy(const TriesRecord& record);

// A whole file with record as copy 0 and an empty copy 1.
SecureBytes SerializeTriesFile(const TriesRecord& record);

// The file's current copy; not sound when the size is not TRIES_FILE_SIZE
// or neither copy is sound.
TriesFile ParseTriesFile(const uint8_t* data, size_t size);

// Puts the record's counters into the image wherever an entry speaks for
// the image's PIN.
void ApplyTries(const TriesRecord& record, TokenImage* image);

// False when an entry speaks for one of the image's PINs with another
// counter than the image's.
bool TriesAgree(const TriesRecord& record, const TokenImage& image);

}  // namespace ordelin::softtoken

#endif
