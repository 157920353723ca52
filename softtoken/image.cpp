/*
 * Converts a TokenImage to its byte form and back. SerializeImage works out the full size first,
 * fills the buffer front to back through Writer, and ends with a checksum over what it wrote.
 * ParseImage checks length, magic, version and checksum before it reads the other fields, collects
 * them in a local image, and assigns the result at the very end. The two share the layout but not
 * the code for it, so a changed field must be changed in both.
 */
#include "softtoken/image.h"

#include <cstring>

#include "softtoken/little_endian.h"

namespace ordelin::softtoken {
namespace {

constexpr uint8_t MAGIC[8] = {'V', 'Z', 'S', 'T', 'O', 'K', 'E', 'N'};
constexpr size_t PIN_RECORD_SIZE = 60;
constexpr size_t USER_PIN_OFFSET = 108;
constexpr size_t SO_PIN_OFFSET = USER_PIN_OFFSET + PIN_RECORD_SIZE;
constexpr size_t FILE_COUNT_OFFSET = SO_PIN_OFFSET + PIN_RECORD_SIZE;
// 108 + 60 + 60 + 4 = 232: a PIN record that changes size without the header following stops the
// build.
static_assert(FILE_COUNT_OFFSET + 4 == IMAGE_HEADER_SIZE, "header layout");

// Each entry is the CRC step for one byte value, lowest bit first, worked out at compile time. For
// 128, seven shifts bring the value to 1, and the eighth finds the low bit set and gives
// 0xEDB88320.
struct CrcTable {
    uint32_t entry[256];
    constexpr CrcTable() : entry() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr CrcTable CRC_TABLE;

// Fills a buffer sized in advance (appending to a vector trips a false
// positive of GCC 12's -Wstringop-overflow).
class Writer {
public:
    // Writes are not checked against the end of the buffer, so the caller must size it for
    // everything it will write.
    explicit Writer(SecureBytes* out) : m_out(out) {}
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void Bytes(const uint8_t* p, size_t n) {
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (n != 0) std::memcpy(m_out->data() + m_pos, p, n);
        m_pos += n;
    }
    void Zeros(size_t n) {
        std::memset(m_out->data() + m_pos, 0, n);
        m_pos += n;
    }
    size_t Pos() const { return m_pos; }

private:
    void Put(uint32_t v, size_t n) {
        PutLittleEndian(m_out->data() + m_pos, v, n);
        m_pos += n;
    }
    SecureBytes* m_out;
    size_t m_pos = 0;
};

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

void WritePin(Writer& w, const PinRecord& pin) {
    // Whatever the other fields of an unset record hold is left out, since ReadPin accepts an
    // unset record only as 60 zero bytes.
    if (!pin.set) {
        w.Zeros(PIN_RECORD_SIZE);
        return;
    }
    w.U32(1);
    w.U32(pin.maxTries);
    w.U32(pin.triesLeft);
    w.Bytes(pin.salt.data(), pin.salt.size());
    w.Bytes(pin.hash.data(), pin.hash.size());
}

bool ReadPin(const uint8_t* p, PinRecord* pin) {
    const uint32_t state = GetU32(p);
    if (state == 0) {
        *pin = PinRecord{};
        return AllZero(p, PIN_RECORD_SIZE);
    }
    if (state != 1) return false;
    pin->set = true;
    pin->maxTries = GetU32(p + 4);
    pin->triesLeft = GetU32(p + 8);
    // With unlimited tries (maxTries 0) this also forces triesLeft to 0. A refusal here leaves
    // *pin half filled, which is harmless because ParseImage then drops its local image.
    if (pin->maxTries > MAX_TRIES_LIMIT || pin->triesLeft > pin->maxTries) return false;
    std::memcpy(pin->salt.data(), p + 12, SALT_LENGTH);
    std::memcpy(pin->hash.data(), p + 12 + SALT_LENGTH, HASH_LENGTH);
    return true;
}

}  // namespace

uint32_t TokenImage::Used() const {
    uint64_t total = 0;
    for (const auto& [id, content] : files) total += content.size();
    // Capping at capacity keeps the subtraction in FreeSpace from wrapping: 150 bytes of files
    // with a capacity of 100 give 100 used and 0 free.
    return total > capacity ? capacity : static_cast<uint32_t>(total);
}

const char* Describe(ParseError error) {
    switch (error) {
        case ParseError::None:
            return "valid";
        case ParseError::TooShort:
            return "truncated or too short";
        case ParseError::BadMagic:
            return "bad magic: not a token image";
        case ParseError::UnsupportedVersion:
            return "unsupported format version";
        case ParseError::BadLength:
            return "length does not match (truncated or extended)";
        case ParseError::BadChecksum:
            return "checksum mismatch";
        case ParseError::BadHeader:
            return "invalid header field";
        case ParseError::BadPinRecord:
            return "invalid PIN record";
        case ParseError::BadFileTable:
            return "invalid file table";
    }
    // Without a default label above, a compiler can warn when a new ParseError has no phrase.
    return "invalid";
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = CRC_TABLE.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Limits such as MAX_FILES and the capacity are the caller's to keep; ParseImage refuses an image
// that breaks them.
SecureBytes SerializeImage(const TokenImage& image) {
    // One file of 10 bytes makes 232 + 4 + 8 + 10 = 254. This sum must agree with the writes
    // below.
    size_t total = IMAGE_HEADER_SIZE + 4;
    for (const auto& [id, content] : image.files) total += 8 + content.size();

    SecureBytes out(total, 0);
    Writer w(&out);
    w.Bytes(MAGIC, sizeof MAGIC);
    w.U16(IMAGE_VERSION);
    w.U16(0);
    w.U32(static_cast<uint32_t>(total));
    w.U32(image.capacity);
    w.U32(image.kdfIterations);
    w.Bytes(image.tokenId.data(), image.tokenId.size());
    // A longer serial is cut to 64 bytes, so serial and padding together always fill the fixed
    // field.
    const size_t serialLength =
        image.serial.size() < MAX_SERIAL_LENGTH ? image.serial.size() : MAX_SERIAL_LENGTH;
    w.U32(static_cast<uint32_t>(serialLength));
    w.Bytes(reinterpret_cast<const uint8_t*>(image.serial.data()), serialLength);
    w.Zeros(MAX_SERIAL_LENGTH - serialLength);
    WritePin(w, image.userPin);
    WritePin(w, image.soPin);
    w.U32(static_cast<uint32_t>(image.files.size()));
    // The map iterates in ascending signed id, the order ParseImage insists on.
    for (const auto& [id, content] : image.files) {
        w.U32(static_cast<uint32_t>(id));
        w.U32(static_cast<uint32_t>(content.size()));
        w.Bytes(content.data(), content.size());
    }
    // Pos is read before the checksum is written, so it covers all bytes but the last four.
    w.U32(Crc32(out.data(), w.Pos()));
    return out;
}

ParseError ParseImage(const uint8_t* data, size_t size, TokenImage* out) {
    // From here on every fixed header offset is readable and size - 4 cannot wrap.
    if (size < IMAGE_HEADER_SIZE + 4) return ParseError::TooShort;
    if (std::memcmp(data, MAGIC, sizeof MAGIC) != 0) return ParseError::BadMagic;
    if (GetU16(data + 8) != IMAGE_VERSION) return ParseError::UnsupportedVersion;
    if (GetU32(data + 12) != size) return ParseError::BadLength;
    if (GetU32(data + size - 4) != Crc32(data, size - 4)) return ParseError::BadChecksum;

    TokenImage image;
    const uint32_t serialLength = GetU32(data + 40);
    image.capacity = GetU32(data + 16);
    image.kdfIterations = GetU32(data + 20);
    // The serial length must be tested before AllZero, whose pointer and count are derived from
    // it. A length of 10 leaves the 54 bytes from offset 54 to be checked.
    if (GetU16(data + 10) != 0 || image.capacity > MAX_CAPACITY ||
        image.kdfIterations < MIN_KDF_ITERATIONS || image.kdfIterations > MAX_KDF_ITERATIONS ||
        serialLength > MAX_SERIAL_LENGTH ||
        !AllZero(data + 44 + serialLength, MAX_SERIAL_LENGTH - serialLength))
        return ParseError::BadHeader;
    std::memcpy(image.tokenId.data(), data + 24, TOKEN_ID_LENGTH);
    image.serial.assign(reinterpret_cast<const char*>(data + 44), serialLength);
    if (!ReadPin(data + USER_PIN_OFFSET, &image.userPin) ||
        !ReadPin(data + SO_PIN_OFFSET, &image.soPin))
        return ParseError::BadPinRecord;

    const uint32_t count = GetU32(data + FILE_COUNT_OFFSET);
    if (count > MAX_FILES) return ParseError::BadFileTable;
    const size_t end = size - 4;
    size_t pos = IMAGE_HEADER_SIZE;
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (end - pos < 8) return ParseError::BadFileTable;
        const auto id = static_cast<int32_t>(GetU32(data + pos));
        const uint32_t fileSize = GetU32(data + pos + 4);
        pos += 8;
        // pos never passes end, so comparing with the bytes left cannot overflow, as pos +
        // fileSize might where size_t has 32 bits.
        if (fileSize > end - pos) return ParseError::BadFileTable;
        // Strict order refuses duplicates as well as unsorted tables, and lets the insertion below
        // use the map's end as its hint.
        if (!image.files.empty() && id <= image.files.rbegin()->first)
            return ParseError::BadFileTable;
        used += fileSize;
        if (used > image.capacity) return ParseError::BadFileTable;
        image.files.emplace_hint(image.files.end(), id,
                                 SecureBytes(data + pos, data + pos + fileSize));
        pos += fileSize;
    }
    // Bytes between the last file and the checksum are refused; with no files the image is exactly
    // 236 bytes.
    if (pos != end) return ParseError::BadFileTable;
    *out = std::move(image);
    return ParseError::None;
}

}  // namespace ordelin::softtoken
