#include "softtoken/tries.h"

#include <algorithm>
#include <cstring>

#include "softtoken/little_endian.h"

namespace ordelin::softtoken {
namespace {

constexpr uint8_t MAGIC[8] = {'V', 'Z', 'S', 'T', 'R', 'I', 'E', 'S'};
constexpr uint16_t TRIES_VERSION = 1;
constexpr size_t SEQUENCE_OFFSET = 12;
constexpr size_t TOKEN_ID_OFFSET = 20;
constexpr size_t USER_ENTRY_OFFSET = TOKEN_ID_OFFSET + TOKEN_ID_LENGTH;
constexpr size_t ENTRY_SIZE = SALT_LENGTH + 8;
constexpr size_t SO_ENTRY_OFFSET = USER_ENTRY_OFFSET + ENTRY_SIZE;
constexpr size_t CRC_OFFSET = SO_ENTRY_OFFSET + ENTRY_SIZE;
constexpr size_t COPY_SIZE = CRC_OFFSET + 4;
static_assert(COPY_SIZE <= TRIES_COPY_SPACING &&
                  TRIES_COPIES * TRIES_COPY_SPACING == TRIES_FILE_SIZE,
              "try record layout");

TriesEntry EntryOf(const PinRecord& pin) {
    TriesEntry entry;
    if (!pin.set) return entry;
    entry.salt = pin.salt;
    entry.maxTries = pin.maxTries;
    entry.triesLeft = pin.triesLeft;
    return entry;
}

bool SpeaksFor(const TriesEntry& entry, const PinRecord& pin) {
    return pin.set && entry.salt == pin.salt && entry.maxTries == pin.maxTries;
}

void WriteEntry(uint8_t* p, const TriesEntry& entry) {
    std::memcpy(p, entry.salt.data(), SALT_LENGTH);
    PutLittleEndian(p + SALT_LENGTH, entry.maxTries, 4);
    PutLittleEndian(p + SALT_LENGTH + 4, entry.triesLeft, 4);
}

bool ReadEntry(const uint8_t* p, TriesEntry* entry) {
    std::memcpy(entry->salt.data(), p, SALT_LENGTH);
    entry->maxTries = GetU32(p + SALT_LENGTH);
    entry->triesLeft = GetU32(p + SALT_LENGTH + 4);
    return entry->maxTries <= MAX_TRIES_LIMIT && entry->triesLeft <= entry->maxTries;
}

bool ParseCopy(const uint8_t* p, TriesRecord* out) {
    if (std::memcmp(p, MAGIC, sizeof MAGIC) != 0 || GetU16(p + 8) != TRIES_VERSION ||
        GetU16(p + 10) != 0 || GetU32(p + CRC_OFFSET) != Crc32(p, CRC_OFFSET))
        return false;
    TriesRecord record;
    record.sequence = GetU64(p + SEQUENCE_OFFSET);
    std::memcpy(record.tokenId.data(), p + TOKEN_ID_OFFSET, TOKEN_ID_LENGTH);
    if (!ReadEntry(p + USER_ENTRY_OFFSET, &record.user) ||
        !ReadEntry(p + SO_ENTRY_OFFSET, &record.so))
        return false;
    *out = record;
    return true;
}

}  // namespace

TriesRecord TriesOf(const TokenImage& image, uint64_t sequence) {
    TriesRecord record;
    record.sequence = sequence;
    record.tokenId = image.tokenId;
    record.user = EntryOf(image.userPin);
    record.so = EntryOf(image.soPin);
    return record;
}

SecureBytes SerializeTriesCopy(const TriesRecord& record) {
    SecureBytes out(TRIES_COPY_SPACING, 0);
    uint8_t* p = out.data();
    std::memcpy(p, MAGIC, sizeof MAGIC);
    PutLittleEndian(p + 8, TRIES_VERSION, 2);
    PutLittleEndian(p + SEQUENCE_OFFSET, record.sequence, 8);
    std::memcpy(p + TOKEN_ID_OFFSET, record.tokenId.data(), TOKEN_ID_LENGTH);
    WriteEntry(p + USER_ENTRY_OFFSET, record.user);
    WriteEntry(p + SO_ENTRY_OFFSET, record.so);
    PutLittleEndian(p + CRC_OFFSET, Crc32(p, CRC_OFFSET), 4);
    return out;
}

SecureBytes SerializeTriesFile(const TriesRecord& record) {
    SecureBytes out = SerializeTriesCopy(record);
    out.resize(TRIES_FILE_SIZE, 0);
    return out;
}

TriesFile ParseTriesFile(const uint8_t* data, size_t size) {
    TriesFile file;
    if (size != TRIES_FILE_SIZE) return file;
    for (int copy = 0; copy < TRIES_COPIES; ++copy) {
        TriesRecord record;
        if (!ParseCopy(data + copy * TRIES_COPY_SPACING, &record)) continue;
        if (file.sound && record.sequence < file.record.sequence) continue;
        if (file.sound && record.sequence == file.record.sequence) {
            // Two copies of one number are no writer's: the fewer tries count.
            file.record.user.triesLeft =
                std::min(file.record.user.triesLeft, record.user.triesLeft);
            file.record.so.triesLeft = std::min(file.record.so.triesLeft, record.so.triesLeft);
            continue;
        }
        file.sound = true;
        file.current = copy;
        file.record = record;
    }
    return file;
}

void ApplyTries(const TriesRecord& record, TokenImage* image) {
    if (record.tokenId != image->tokenId) return;
    if (SpeaksFor(record.user, image->userPin)) image->userPin.triesLeft = record.user.triesLeft;
    if (SpeaksFor(record.so, image->soPin)) image->soPin.triesLeft = record.so.triesLeft;
}

bool TriesAgree(const TriesRecord& record, const TokenImage& image) {
    if (record.tokenId != image.tokenId) return true;
    const auto agrees = [](const TriesEntry& entry, const PinRecord& pin) {
        return !SpeaksFor(entry, pin) || entry.triesLeft == pin.triesLeft;
    };
    return agrees(record.user, image.userPin) && agrees(record.so, image.soPin);
}

}  // namespace ordelin::softtoken
