#include "crypto/encoding.h"

#include <cstdint>

#include "crypto/des.h"
#include "crypto/os_random.h"
#include "crypto/secure_bytes.h"

void BytesToHex(uint32_t count, const uint8_t* bytes, char* text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    if (text == nullptr) return;
    if (bytes == nullptr) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        *text++ = DIGITS[bytes[i] >> 4];
        *text++ = DIGITS[bytes[i] & 0x0F];
    }
    *text = '\0';
}

uint32_t GenerateKeyBytes(uint8_t* buffer) {
    if (buffer == nullptr) return TDES_KEY_LEN;
    if (!ordelin::FillFromOsRandom(buffer, TDES_KEY_LEN)) {
        // Never leave a partial key behind: the caller sees zero bytes and a result of 0.
        ordelin::SecureWipe(buffer, TDES_KEY_LEN);
        return 0;
    }
    return TDES_KEY_LEN;
}

namespace {

// Key material of this length holds a 12-byte header before its three keys.
constexpr int32_t FRAMED_KEY_MATERIAL = 36;
constexpr int32_t FRAMED_KEY_OFFSET = 12;

// Inputs shorter than this are refused.
constexpr std::size_t MINIMUM_INPUT = 4;

[[noreturn]] void Refuse(std::vector<uint8_t>& data) {
    data.clear();
    throw 1;
}

}  // namespace

void EncryptBuffer(std::vector<uint8_t>& data, const uint8_t* keyMaterial,
                   int32_t keyMaterialLength) {
    // The engine's key length is 8 bits: any other length, negative ones too,
    // is taken modulo 256 (-1 is 255, three keys; -248 is 8, one key).
    const uint8_t* key = keyMaterial;
    uint8_t keyLength = static_cast<uint8_t>(static_cast<uint32_t>(keyMaterialLength) & 0xFF);
    if (keyMaterialLength == FRAMED_KEY_MATERIAL) {
        key += FRAMED_KEY_OFFSET;
        keyLength = static_cast<uint8_t>(TDES_KEY_LEN);
    }
    const std::size_t n = data.size();
    if (n < MINIMUM_INPUT || n > UINT32_MAX - 8) Refuse(data);
    // The engine itself refuses short keys; refusing here first leaves data empty.
    if (keyMaterial == nullptr || keyLength < 8) Refuse(data);

    // Pad and encipher in the buffer itself.
    const uint32_t length = static_cast<uint32_t>(n);
    uint32_t padded = length - length % 8 + 8;
    try {
        data.resize(padded);
    } catch (...) {
        data.clear();
        throw;
    }
    if (!CDES::Pad(2, data.data(), length, data.data(), &padded) ||
        !CDES::Crypt(0, 0, data.data(), data.data(), padded, key, keyLength))
        Refuse(data);
}
