#include "softtoken/image.h"

#include <cstring>

namespace ordelin::softtoken {
namespace {

constexpr uint8_t kMagic[8] = {'V', 'Z', 'S', 'T', 'O', 'K', 'E', 'N'};
constexpr size_t kPinRecordSize = 60;
constexpr size_t kUserPinOffset = 108;
constexpr size_t kSoPinOffset = kUserPinOffset + kPinRecordSize;
constexpr size_t kFileCountOffset = kSoPinOffset + kPinRecordSize;
static_assert(kFileCountOffset + 4 == kImageHeaderSize, "header layout");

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
constexpr CrcTable kCrcTable;

// Fills a buffer sized in advance (appending to a vector trips a false
// positive of GCC 12's -Wstringop-overflow).
class Writer {
public:
    explicit Writer(SecureBytes* out) : out_(out) {}
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void Bytes(const uint8_t* p, size_t n) {
        if (n != 0) std::memcpy(out_->data() + pos_, p, n);
        pos_ += n;
    }
    void Zeros(size_t n) {
        std::memset(out_->data() + pos_, 0, n);
        pos_ += n;
    }
    size_t pos() const { return pos_; }

private:
    void Put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) (*out_)[pos_++] = static_cast<uint8_t>(v >> (8 * i));
    }
    SecureBytes* out_;
    size_t pos_ = 0;
};

uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

void WritePin(Writer& w, const PinRecord& pin) {
    if (!pin.set) {
        w.Zeros(kPinRecordSize);
        return;
    }
    w.U32(1);
    w.U32(pin.max_tries);
    w.U32(pin.tries_left);
    w.Bytes(pin.salt.data(), pin.salt.size());
    w.Bytes(pin.hash.data(), pin.hash.size());
}

bool ReadPin(const uint8_t* p, PinRecord* pin) {
    const uint32_t state = GetU32(p);
    if (state == 0) {
        *pin = PinRecord{};
        return AllZero(p, kPinRecordSize);
    }
    if (state != 1) return false;
    pin->set = true;
    pin->max_tries = GetU32(p + 4);
    pin->tries_left = GetU32(p + 8);
    if (pin->max_tries > kMaxTriesLimit || pin->tries_left > pin->max_tries) return false;
    std::memcpy(pin->salt.data(), p + 12, kSaltLength);
    std::memcpy(pin->hash.data(), p + 12 + kSaltLength, kHashLength);
    return true;
}

}  // namespace

uint32_t TokenImage::used() const {
    uint64_t total = 0;
    for (const auto& [id, content] : files) total += content.size();
    return total > capacity ? capacity : static_cast<uint32_t>(total);
}

const char* Describe(ParseError error) {
    switch (error) {
        case ParseError::kNone:
            return "valid";
        case ParseError::kTooShort:
            return "truncated or too short";
        case ParseError::kBadMagic:
            return "bad magic: not a token image";
        case ParseError::kUnsupportedVersion:
            return "unsupported format version";
        case ParseError::kBadLength:
            return "length does not match (truncated or extended)";
        case ParseError::kBadChecksum:
            return "checksum mismatch";
        case ParseError::kBadHeader:
            return "invalid header field";
        case ParseError::kBadPinRecord:
            return "invalid PIN record";
        case ParseError::kBadFileTable:
            return "invalid file table";
    }
    return "invalid";
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = kCrcTable.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

SecureBytes SerializeImage(const TokenImage& image) {
    size_t total = kImageHeaderSize + 4;
    for (const auto& [id, content] : image.files) total += 8 + content.size();

    SecureBytes out(total, 0);
    Writer w(&out);
    w.Bytes(kMagic, sizeof kMagic);
    w.U16(kImageVersion);
    w.U16(0);
    w.U32(static_cast<uint32_t>(total));
    w.U32(image.capacity);
    w.U32(image.kdf_iterations);
    w.Bytes(image.token_id.data(), image.token_id.size());
    const size_t serial_length =
        image.serial.size() < kMaxSerialLength ? image.serial.size() : kMaxSerialLength;
    w.U32(static_cast<uint32_t>(serial_length));
    w.Bytes(reinterpret_cast<const uint8_t*>(image.serial.data()), serial_length);
    w.Zeros(kMaxSerialLength - serial_length);
    WritePin(w, image.user_pin);
    WritePin(w, image.so_pin);
    w.U32(static_cast<uint32_t>(image.files.size()));
    for (const auto& [id, content] : image.files) {
        w.U32(static_cast<uint32_t>(id));
        w.U32(static_cast<uint32_t>(content.size()));
        w.Bytes(content.data(), content.size());
    }
    w.U32(Crc32(out.data(), w.pos()));
    return out;
}

ParseError ParseImage(const uint8_t* data, size_t size, TokenImage* out) {
    if (size < kImageHeaderSize + 4) return ParseError::kTooShort;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return ParseError::kBadMagic;
    if (GetU16(data + 8) != kImageVersion) return ParseError::kUnsupportedVersion;
    if (GetU32(data + 12) != size) return ParseError::kBadLength;
    if (GetU32(data + size - 4) != Crc32(data, size - 4)) return ParseError::kBadChecksum;

    TokenImage image;
    const uint32_t serial_length = GetU32(data + 40);
    image.capacity = GetU32(data + 16);
    image.kdf_iterations = GetU32(data + 20);
    if (GetU16(data + 10) != 0 || image.capacity > kMaxCapacity ||
        image.kdf_iterations < kMinKdfIterations || image.kdf_iterations > kMaxKdfIterations ||
        serial_length > kMaxSerialLength ||
        !AllZero(data + 44 + serial_length, kMaxSerialLength - serial_length))
        return ParseError::kBadHeader;
    std::memcpy(image.token_id.data(), data + 24, kTokenIdLength);
    image.serial.assign(reinterpret_cast<const char*>(data + 44), serial_length);
    if (!ReadPin(data + kUserPinOffset, &image.user_pin) ||
        !ReadPin(data + kSoPinOffset, &image.so_pin))
        return ParseError::kBadPinRecord;

    const uint32_t count = GetU32(data + kFileCountOffset);
    if (count > kMaxFiles) return ParseError::kBadFileTable;
    const size_t end = size - 4;
    size_t pos = kImageHeaderSize;
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (end - pos < 8) return ParseError::kBadFileTable;
        const auto id = static_cast<int32_t>(GetU32(data + pos));
        const uint32_t file_size = GetU32(data + pos + 4);
        pos += 8;
        if (file_size > end - pos) return ParseError::kBadFileTable;
        if (!image.files.empty() && id <= image.files.rbegin()->first)
            return ParseError::kBadFileTable;
        used += file_size;
        if (used > image.capacity) return ParseError::kBadFileTable;
        image.files.emplace_hint(image.files.end(), id,
                                 SecureBytes(data + pos, data + pos + file_size));
        pos += file_size;
    }
    if (pos != end) return ParseError::kBadFileTable;
    *out = std::move(image);
    return ParseError::kNone;
}

}  // namespace ordelin::softtoken
