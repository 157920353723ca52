// BytesToHex, GenerateKeyBytes and EncryptBuffer.
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/des.h"
#include "test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::BytesFromHex;
using crypto_test::FromText;
using crypto_test::Pattern;

// '#' is neither a hex digit nor a zero, so a position that still holds it was not written by the
// call.
constexpr char UNTOUCHED = '#';

// BytesToHex into a buffer with room to spare; returns the buffer for inspection.
std::string HexBuffer(const Bytes& bytes, size_t spare = 4) {
    // Two digits per byte, one terminator, then the spare: four bytes with the default spare give
    // 8 + 1 + 4 = 13 characters.
    std::string buffer(2 * bytes.size() + 1 + spare, UNTOUCHED);
    BytesToHex(static_cast<uint32_t>(bytes.size()), bytes.data(), &buffer[0]);
    return buffer;
}

TEST(BytesToHex, WritesUpperCaseDigitsAndOneTerminator) {
    struct Case {
        Bytes bytes;
        const char* hex;
    } const cases[] = {
        {{}, ""},
        {{0x00, 0x0F, 0xA0, 0xFF}, "000FA0FF"},
        {FromText("abc"), "616263"},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "123456789ABCDEF0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string buffer = HexBuffer(c.bytes);
        const size_t n = std::strlen(c.hex);
        EXPECT_EQ(buffer.substr(0, n), c.hex);
        EXPECT_EQ(buffer[n], '\0');
        EXPECT_EQ(buffer.substr(n + 1), std::string(4, UNTOUCHED));  // nothing past the zero
    }
}

TEST(BytesToHex, EveryByteValueRoundTrips) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string buffer = HexBuffer(all, 0);
    ASSERT_EQ(buffer.size(), 513u);
    // The first character that is no digit sits at 512, just after the 2 * 256 digits, so the
    // terminator is the only one; with no spare it is also the last element.
    EXPECT_EQ(buffer.find_first_not_of("0123456789ABCDEF"), 512u);
    // Decoding again catches swapped digits or wrong values, which the check of the character set
    // alone would let through.
    EXPECT_EQ(BytesFromHex(buffer.substr(0, 512)), all);
}

TEST(GenerateKeyBytes, WithoutBufferReportsTheSize) { EXPECT_EQ(GenerateKeyBytes(nullptr), 24u); }

TEST(GenerateKeyBytes, FillsExactlyTwentyFourFreshBytes) {
    constexpr size_t SPARE = 8;
    // Collects the OR of the keys at each position. A random byte is zero once in 256 draws, so a
    // single key proves little, but sixteen zeros in a row at one position practically never
    // happen by chance.
    Bytes seen(24, 0);
    // Starts empty, so the first comparison passes by size and the later ones compare real keys.
    Bytes previous;
    for (int call = 0; call < 16; ++call) {
        Bytes buffer(24 + SPARE, 0);
        ASSERT_EQ(GenerateKeyBytes(buffer.data()), 24u);
        EXPECT_EQ(Bytes(buffer.begin() + 24, buffer.end()), Bytes(SPARE, 0))
            << "wrote past 24 bytes";
        const Bytes key(buffer.begin(), buffer.begin() + 24);
        EXPECT_NE(key, previous) << "two calls gave the same key";
        for (size_t i = 0; i < 24; ++i) seen[i] |= key[i];
        previous = key;
    }
    // Over 16 draws every position has shown set bits: no byte is left unfilled.
    for (size_t i = 0; i < 24; ++i) EXPECT_NE(seen[i], 0) << "byte " << i;
}

// EncryptBuffer refusals throw the int 1 and leave the buffer empty.
void ExpectRefused(Bytes data, const uint8_t* key, int32_t keyLength) {
    try {
        // data is this helper's own copy, so emptying it leaves the caller's text intact for the
        // next refused length.
        EncryptBuffer(data, key, keyLength);
        ADD_FAILURE() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, 1);
    } catch (...) {
        ADD_FAILURE() << "exception of another type";
    }
    EXPECT_TRUE(data.empty());
}

TEST(EncryptBuffer, OutputIsPaddedTripleDesEcb) {
    const Bytes key = Pattern(24, 40);
    // The lengths sit on both sides of the block borders, where the padding size jumps.
    for (size_t n : {4, 5, 7, 8, 9, 15, 16, 17, 100}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const Bytes text = Pattern(n, 41);
        Bytes data = text;
        EncryptBuffer(data, key.data(), 24);
        // A full block still gains a whole block of padding: n = 7 gives 8 bytes, n = 8 gives 16.
        ASSERT_EQ(data.size(), 8 * (n / 8 + 1));

        Bytes padded = text;
        // Each added byte holds the number of bytes added: n = 5 grows to 8 with three bytes of
        // value 3.
        padded.resize(data.size(), static_cast<uint8_t>(data.size() - n));
        Bytes expected(padded.size());
        ASSERT_TRUE(CDES::Crypt(0, 0, padded.data(), expected.data(),
                                static_cast<uint32_t>(padded.size()), key.data(), 24));
        EXPECT_EQ(data, expected);
    }
}

TEST(EncryptBuffer, ShortInputsAreRefused) {
    const Bytes key = Pattern(24, 42);
    // The key is valid here, so the refusal can come only from the data length; four bytes, the
    // shortest length in the test above, is accepted.
    for (size_t n : {0, 1, 3}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        ExpectRefused(Pattern(n, 43), key.data(), 24);
    }
}

TEST(EncryptBuffer, ChoosesTheKeyFromTheMaterialLength) {
    const Bytes material = Pattern(300, 44);
    const Bytes text = FromText("challenge");
    auto encrypt = [&](const uint8_t* key, int32_t length) {
        Bytes data = text;
        EncryptBuffer(data, key, length);
        return data;
    };
    auto reference = [&](const uint8_t* key, uint8_t keyLength) {
        Bytes padded = text;
        // "challenge" has 9 characters, so seven bytes of value 7 fill it up to 16.
        padded.resize(16, 16 - text.size());
        Bytes out(16);
        EXPECT_TRUE(CDES::Crypt(0, 0, padded.data(), out.data(), 16, key, keyLength));
        return out;
    };
    const uint8_t* m = material.data();
    // 36 bytes: three keys from byte 12 on.
    EXPECT_EQ(encrypt(m, 36), encrypt(m + 12, 24));
    // Shows that the 12 leading bytes really change the result when they are taken as key bytes.
    EXPECT_NE(encrypt(m, 36), encrypt(m, 24));
    // Other lengths: from the start, length modulo 256.
    EXPECT_EQ(encrypt(m, 16), reference(m, 16));
    // 35 and 37 are the neighbours of the framed length. Both hold at least 24 bytes, so three
    // keys are taken from byte 0 and the rest is ignored.
    EXPECT_EQ(encrypt(m, 35), reference(m, 24));
    EXPECT_EQ(encrypt(m, 37), reference(m, 24));
    EXPECT_EQ(encrypt(m, 8), reference(m, 8));
    EXPECT_EQ(encrypt(m, 264), reference(m, 8));  // 264 mod 256 = 8: one key

    // Lengths modulo 256, negative ones too; only a length of exactly 36 is framed.
    const struct {
        // The low byte of the length is what counts: -248 + 256 = 8, and INT32_MAX ends in 0xFF,
        // giving 255. -220 and 292 both reduce to 36 yet are read from byte 0, because the framing
        // test looks at the length before the reduction.
        int32_t length;
        uint8_t engineLength;
    } reduced[] = {
        {-1, 255}, {-248, 8},   {-240, 16},       {-232, 24},         {-220, 36},
        {292, 36}, {-120, 136}, {INT32_MAX, 255}, {INT32_MIN + 8, 8},
    };
    for (const auto& r : reduced) {
        SCOPED_TRACE("key material length " + std::to_string(r.length));
        EXPECT_EQ(encrypt(m, r.length), reference(m, r.engineLength));
    }

    // Each of these reduces to 0 or 7, less than one 8-byte key: 263 - 256 = 7, -249 + 256 = 7,
    // and INT32_MIN has a low byte of 0.
    for (int32_t refused : {0, 7, 256, 263, -249, -256, INT32_MIN, INT32_MIN + 7}) {
        SCOPED_TRACE("key material length " + std::to_string(refused));
        ExpectRefused(text, m, refused);
    }
    ExpectRefused(text, nullptr, 24);
}

}  // namespace
