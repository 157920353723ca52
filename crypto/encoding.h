// Hexadecimal text, key generation and the challenge enciphering pipeline.
#ifndef ORDELIN_CRYPTO_ENCODING_H
#define ORDELIN_CRYPTO_ENCODING_H

#include <cstdint>
#include <vector>

// Writes count bytes as 2 * count upper-case hexadecimal characters, high nibble first,
// followed by a terminating zero: text must hold 2 * count + 1 bytes.
void BytesToHex(uint32_t count, const uint8_t* bytes, char* text);

// Bytes of a three-key triple-DES key (K1, K2, K3): what enrolment generates
// and stores, and what a framed key holds after its header.
constexpr uint32_t TDES_KEY_LEN = 24;

// With no buffer, returns 24 and does nothing else. With a buffer, fills exactly 24 bytes from
// the operating system's secure random source and returns 24; if that source fails, returns 0
// and leaves the 24 bytes zero.
uint32_t GenerateKeyBytes(uint8_t* buffer);

// Replaces data by its triple-DES ECB ciphertext under PKCS #7 padding (8 * (n / 8 + 1) bytes
// for n input bytes). Key material of exactly 36 bytes is used from its byte 12 on as three
// keys; any other key material from its start, its length taken modulo 256 (a negative one
// too), so that up to min(length mod 256, 24) bytes of it are read. Throws the int 1, leaving
// data empty, when data has fewer than 4 bytes or the key is shorter than 8 bytes; allocation
// failure propagates as std::bad_alloc.
void EncryptBuffer(std::vector<uint8_t>& data, const uint8_t* keyMaterial,
                   int32_t keyMaterialLength);

#endif  // ORDELIN_CRYPTO_ENCODING_H
