// Our engine against OpenSSL's legacy DES interface over random keys, lengths and modes.
#define OPENSSL_SUPPRESS_DEPRECATED  // the legacy DES interface is the reference here
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/des.h"
#include "crypto/encoding.h"
#include "test_support.h"

namespace {

using crypto_test::Bytes;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    // Each byte uses up one draw and keeps its low 8 bits, so the sequence depends only on the
    // seed and the order of the calls.
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void Schedule(const uint8_t* key, DES_key_schedule& ks) {
    DES_cblock block;
    std::memcpy(block, key, 8);
    // The unchecked form takes the key as it is; the checking form would turn down random keys for
    // wrong parity bits.
    DES_set_key_unchecked(&block, &ks);
}

// The reference: one key is DES, two are EDE with K3 = K1, three are EDE; CBC with a zero IV.
Bytes Reference(bool decrypt, bool chained, const Bytes& in, const uint8_t* key, int keyCount) {
    // With one key only k1 is filled, and the branches for keyCount == 1 below use no other
    // schedule.
    DES_key_schedule k1, k2, k3;
    Schedule(key, k1);
    if (keyCount > 1) {
        Schedule(key + 8, k2);
        Schedule(keyCount == 3 ? key + 16 : key, k3);
    }
    const int enc = decrypt ? DES_DECRYPT : DES_ENCRYPT;
    Bytes out(in.size());
    // The CBC functions write the last chaining block back into iv, so it has to start at zero
    // again in each call.
    DES_cblock iv = {0};
    if (chained) {
        if (keyCount == 1)
            DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &k1, &iv, enc);
        else
            DES_ede3_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &k1, &k2, &k3,
                                 &iv, enc);
        return out;
    }
    // Steps by whole blocks, so the input size must be a multiple of 8; both tests pass only such
    // sizes.
    for (size_t i = 0; i < in.size(); i += 8) {
        DES_cblock src, dst;  // the interface takes non-const blocks
        std::memcpy(src, in.data() + i, 8);
        if (keyCount == 1)
            DES_ecb_encrypt(&src, &dst, &k1, enc);
        else
            DES_ecb3_encrypt(&src, &dst, &k1, &k2, &k3, enc);
        std::memcpy(out.data() + i, dst, 8);
    }
    return out;
}

TEST(OpenSslDifferential, CryptMatchesOverRandomCalls) {
    // A new seed on each run widens the coverage over time; the trace prints it, so a failing run
    // can be repeated by setting this value.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; ++i) {
        // The length is later passed as a uint8_t, so 255 is the upper limit, and 8 is the
        // smallest that holds one key.
        const size_t keyLength = 8 + rng() % 248;  // 8 to 255
        // 8 to 15 bytes give one key, 16 to 23 two, 24 and more three. A length of 21 thus means
        // two keys, with five bytes left over that the reference never reads.
        const int keyCount = keyLength >= 24 ? 3 : static_cast<int>(keyLength / 8);
        const size_t length = 8 * (1 + rng() % 40);
        const bool decrypt = rng() & 1, chained = rng() & 2, inPlace = rng() & 4;
        const Bytes key = RandomBytes(rng, keyLength);
        const Bytes in = RandomBytes(rng, length);

        // In place, out starts as a copy of the input and serves as both source and destination,
        // while in stays unchanged for the reference.
        Bytes out = inPlace ? in : Bytes(length, 0);
        ASSERT_TRUE(CDES::Crypt(
            decrypt ? 0x80 : 0, chained ? 0x40 : 0, inPlace ? out.data() : in.data(), out.data(),
            static_cast<uint32_t>(length), key.data(), static_cast<uint8_t>(keyLength)));
        ASSERT_EQ(out, Reference(decrypt, chained, in, key.data(), keyCount))
            << "call " << i << ": keys=" << keyCount << " length=" << length
            << " decrypt=" << decrypt << " chained=" << chained << " inPlace=" << inPlace;
    }
}

TEST(OpenSslDifferential, EncryptBufferMatchesPkcs7TripleDesEcb) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; ++i) {
        // 4 to 203 bytes; shorter texts would be refused with an exception.
        const size_t n = 4 + rng() % 200;
        const bool framed = rng() & 1;  // 36-byte material: keys from byte 12
        const Bytes material = RandomBytes(rng, framed ? 36 : 24);
        const Bytes text = RandomBytes(rng, n);

        Bytes data = text;
        EncryptBuffer(data, material.data(), static_cast<int32_t>(material.size()));

        Bytes padded = text;
        // Between 1 and 8, never 0: n = 13 gives 3, and n = 16 gives a full block of 8.
        const size_t pad = 8 - n % 8;
        padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
        // Starting at byte 12, the three keys take 24 bytes and end exactly at the 36th.
        ASSERT_EQ(data, Reference(false, false, padded, material.data() + (framed ? 12 : 0), 3))
            << "call " << i << ": n=" << n << " framed=" << framed;
    }
}

}  // namespace
