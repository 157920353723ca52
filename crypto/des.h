// DES and triple DES (encrypt-decrypt-encrypt) in ECB or CBC mode, and block padding.
#ifndef ORDELIN_CRYPTO_DES_H
#define ORDELIN_CRYPTO_DES_H

#include <cstdint>

// Every operation is static and works only on its arguments; the class is never instantiated.
class CDES {
public:
    // The 16 round keys of one DES key, two 32-bit words per round. Each word carries the
    // 6-bit key groups of four S-boxes, one group in the low bits of each byte:
    // word 0 holds S1, S3, S5, S7 (most significant byte first), word 1 holds S2, S4, S6, S8.
    // Wiped when it goes out of scope.
    struct RoundKeys {
        uint32_t word[32];
        RoundKeys() = default;
        RoundKeys(const RoundKeys&) = default;
        RoundKeys& operator=(const RoundKeys&) = default;
        ~RoundKeys();
    };

    virtual ~CDES() = default;

    // Enciphers (decrypt == 0) or deciphers (any other value) length bytes in ECB (chained == 0)
    // or CBC mode with a zero chaining value at the start of every call. keyLength / 8 keys are
    // used, at most three: one key is DES, two are triple DES with K3 = K1, three are triple
    // DES. output may equal input. Returns false, writing nothing, when a pointer is missing,
    // length is 0 or not a multiple of 8, or keyLength is below 8.
    static bool Crypt(uint8_t decrypt, uint8_t chained, const uint8_t* input, uint8_t* output,
                      uint32_t length, const uint8_t* key, uint8_t keyLength);

    // Pads length bytes of input out to whole blocks into output (output may equal input):
    // kind 0 with zero bytes, kind 1 with 0x80 then zeros, kind 2 with PKCS #7. Always adds
    // 1 to 8 bytes. *capacity is the size of output on entry and the padded length on success.
    // Returns false, writing nothing, for an unknown kind or too small a capacity.
    static bool Pad(int kind, const uint8_t* input, uint32_t length, uint8_t* output,
                    uint32_t* capacity);

    // Builds the round keys of one 8-byte key (parity bits ignored).
    static void MakeSubkeys(const uint8_t* key, RoundKeys& roundKeys);

    // Enciphers (decrypt == 0) or deciphers one 8-byte block; output may equal input.
    static void CipherBlock(uint8_t* output, const uint8_t* input, const RoundKeys& roundKeys,
                            uint8_t decrypt);
};

#endif  // ORDELIN_CRYPTO_DES_H
