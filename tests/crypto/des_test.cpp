// Behaviour of CDES::Crypt and CDES::Pad: refusals, key counts, chaining, in-place calls.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Pattern;

// Most expected values here come from CDES itself: chained, in-place and multi-key results are
// compared with simpler calls whose outcome must be equal. This shows that the modes agree with
// each other but not that the cipher is right, which takes known vectors. CryptOf is the common
// way into Crypt with separate buffers. The refusal tests fill the output with this marker
// beforehand, so that a single byte written shows up, and the Pad tests use it to find writes
// beyond the padded length.
constexpr uint8_t UNTOUCHED = 0xA5;

// Runs Crypt from in into a fresh output buffer; empty on refusal.
Bytes CryptOf(uint8_t decrypt, uint8_t chained, const Bytes& in, const Bytes& key,
              size_t keyLength) {
    // An empty result can only mean refusal, because Crypt also refuses length 0. Tests that
    // compare two results should first make sure that one isn't empty, or two refusals would look
    // equal.
    Bytes out(in.size());
    if (!CDES::Crypt(decrypt, chained, in.data(), out.data(), static_cast<uint32_t>(in.size()),
                     key.data(), static_cast<uint8_t>(keyLength)))
        return {};
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
    // The range must lie inside b; nothing checks it here.
    return Bytes(b.begin() + from, b.begin() + from + n);
}

TEST(CryptRefuses, BadArgumentsLeaveOutputUntouched) {
    struct Case {
        const char* what;
        // False passes a null pointer for that argument.
        bool input, output, key;
        uint32_t length;
        uint8_t keyLength;
    } const cases[] = {
        {"length not a multiple of 8", true, true, true, 12, 24},
        {"length 4", true, true, true, 4, 24},
        {"length 0", true, true, true, 0, 24},
        {"key length 7", true, true, true, 16, 7},
        {"key length 0", true, true, true, 16, 0},
        {"no input", false, true, true, 16, 24},
        {"no output", true, false, true, 16, 24},
        {"no key", true, true, false, 16, 24},
    };
    // Both are valid for a 16-byte call with three keys, so each case fails for its one bad
    // argument alone.
    const Bytes in = Pattern(16, 1), key = Pattern(24, 2);
    for (const auto& c : cases) {
        for (uint8_t chained : {0, 1}) {
            for (uint8_t decrypt : {0, 1}) {
                SCOPED_TRACE(std::string(c.what) + " chained=" + std::to_string(chained) +
                             " decrypt=" + std::to_string(decrypt));
                Bytes out(16, UNTOUCHED);
                EXPECT_FALSE(CDES::Crypt(decrypt, chained, c.input ? in.data() : nullptr,
                                         c.output ? out.data() : nullptr, c.length,
                                         c.key ? key.data() : nullptr, c.keyLength));
                EXPECT_EQ(out, Bytes(16, UNTOUCHED));
            }
        }
    }
}

// Key material is cut to whole keys, at most three: bytes past them make no difference.
TEST(CryptKeys, BytesBeyondTheUsedKeysAreIgnored) {
    const Bytes in = Pattern(40, 3);
    const Bytes key = Pattern(255, 4);
    // The first length of each pair is what remains after the cut: 15 bytes hold one whole key, 23
    // hold two, 31 hold three. The 255 bytes, the most a uint8_t length can state, would hold 31
    // keys but count as three.
    const std::pair<size_t, size_t> sameKeys[] = {{8, 15}, {16, 23}, {24, 31}, {24, 255}};
    for (const auto& [shorter, longer] : sameKeys) {
        for (uint8_t chained : {0, 1}) {
            for (uint8_t decrypt : {0, 1}) {
                SCOPED_TRACE(std::to_string(shorter) + " vs " + std::to_string(longer));
                Bytes other = key;  // a different tail must not matter either
                std::fill(other.begin() + shorter, other.end(), 0xEE);
                const Bytes expected = CryptOf(decrypt, chained, in, key, shorter);
                // Guards against comparing two refusals, which would both be empty.
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(CryptOf(decrypt, chained, in, key, longer), expected);
                EXPECT_EQ(CryptOf(decrypt, chained, in, other, longer), expected);
            }
        }
    }
    // Whole keys do count: a second and a third key change the result.
    EXPECT_NE(CryptOf(0, 0, in, key, 8), CryptOf(0, 0, in, key, 16));
    EXPECT_NE(CryptOf(0, 0, in, key, 16), CryptOf(0, 0, in, key, 24));
}

TEST(CryptKeys, KeyCountsCombineAsEncryptDecryptEncrypt) {
    const Bytes k1 = Pattern(8, 10), k2 = Pattern(8, 20), k3 = Pattern(8, 30);
    const Bytes in = Pattern(24, 5);
    for (uint8_t chained : {0, 1}) {
        for (uint8_t decrypt : {0, 1}) {
            SCOPED_TRACE("chained=" + std::to_string(chained) +
                         " decrypt=" + std::to_string(decrypt));
            // Two keys are three with K3 = K1.
            EXPECT_EQ(CryptOf(decrypt, chained, in, Concat(k1, k2), 16),
                      CryptOf(decrypt, chained, in, Concat(k1, k2, k1), 24));
            // Equal neighbours cancel, leaving single DES under the remaining key.
            EXPECT_EQ(CryptOf(decrypt, chained, in, Concat(k1, k1, k1), 24),
                      CryptOf(decrypt, chained, in, k1, 8));
            // With two keys the third step uses the first key again, so this is K1 three times
            // over, the same as the case above.
            EXPECT_EQ(CryptOf(decrypt, chained, in, Concat(k1, k1), 16),
                      CryptOf(decrypt, chained, in, k1, 8));
            // Encrypting with K1 and decrypting with K1 undo each other, so only the last step
            // with K3 is left.
            EXPECT_EQ(CryptOf(decrypt, chained, in, Concat(k1, k1, k3), 24),
                      CryptOf(decrypt, chained, in, k3, 8));
            // Here the second and third steps cancel and the first one, with K1, is left.
            EXPECT_EQ(CryptOf(decrypt, chained, in, Concat(k1, k3, k3), 24),
                      CryptOf(decrypt, chained, in, k1, 8));
        }
    }
}

TEST(CryptKeys, ParityBitsAreIgnored) {
    const Bytes in = Pattern(16, 6), key = Pattern(24, 7);
    Bytes flipped = key;
    // The lowest bit of each key byte is the DES parity bit, which the key schedule leaves out, so
    // flipping it in all the bytes must change nothing.
    for (auto& b : flipped) b ^= 0x01;
    EXPECT_EQ(CryptOf(0, 0, in, flipped, 24), CryptOf(0, 0, in, key, 24));
    EXPECT_EQ(CryptOf(1, 1, in, flipped, 8), CryptOf(1, 1, in, key, 8));
}

// Block counts 1 to 9 cover every way the engine groups blocks.
class CbcChaining : public testing::TestWithParam<size_t> {};

TEST_P(CbcChaining, EachBlockIsChainedFromZero) {
    const size_t blocks = GetParam();
    const Bytes key = Pattern(24, 8), in = Pattern(8 * blocks, 9);
    // The chained result is rebuilt below from single unchained blocks: each plaintext block is
    // XORed with the ciphertext block before it and then encrypted on its own.
    const Bytes cbc = CryptOf(0, 1, in, key, 24);
    ASSERT_EQ(cbc.size(), in.size());
    Bytes previous(8, 0);  // the chaining value starts at zero
    for (size_t i = 0; i < blocks; ++i) {
        Bytes x = Slice(in, 8 * i, 8);
        for (size_t j = 0; j < 8; ++j) x[j] ^= previous[j];
        EXPECT_EQ(Slice(cbc, 8 * i, 8), CryptOf(0, 0, x, key, 24)) << "block " << i;
        // Taken from the chained result, not from the rebuilt block, so one wrong block doesn't
        // make the later comparisons fail along with it.
        previous = Slice(cbc, 8 * i, 8);
    }
    // Deciphering the whole at once covers the reverse direction for the same block count.
    EXPECT_EQ(CryptOf(1, 1, cbc, key, 24), in);
}

// The end of the range is excluded, so this gives 1 to 9.
INSTANTIATE_TEST_SUITE_P(Blocks, CbcChaining, testing::Range<size_t>(1, 10));

TEST(CbcChaining, EveryCallStartsAfresh) {
    const Bytes key = Pattern(24, 11), text = Pattern(16, 12);
    const Bytes whole = CryptOf(0, 1, text, key, 24);
    const Bytes secondAlone = CryptOf(0, 1, Slice(text, 8, 8), key, 24);
    // With a chaining value of zero the XOR changes nothing, so one chained block equals the same
    // block unchained. If the value from the previous call were kept, this would fail.
    EXPECT_EQ(secondAlone, CryptOf(0, 0, Slice(text, 8, 8), key, 24));
    // Inside the longer text the same block is chained from the first ciphertext block and so
    // comes out different.
    EXPECT_NE(secondAlone, Slice(whole, 8, 8));
    // Deciphering the same ciphertext twice gives the same plaintext twice.
    EXPECT_EQ(CryptOf(1, 1, whole, key, 24), CryptOf(1, 1, whole, key, 24));
}

TEST(CryptInPlace, SameBytesAsSeparateAreas) {
    for (size_t keyLength : {8, 16, 24}) {
        // One to five blocks and nine, so that short runs and a longer one are both worked through
        // in place.
        for (size_t length : {8, 16, 24, 32, 40, 72}) {
            for (uint8_t chained : {0, 1}) {
                for (uint8_t decrypt : {0, 1}) {
                    SCOPED_TRACE("keys=" + std::to_string(keyLength / 8) + " length=" +
                                 std::to_string(length) + " chained=" + std::to_string(chained) +
                                 " decrypt=" + std::to_string(decrypt));
                    const Bytes key = Pattern(keyLength, 13), in = Pattern(length, 14);
                    Bytes buffer = in;
                    // Chained deciphering is the delicate case: each ciphertext block is needed
                    // again for the next block, but its place is overwritten with plaintext, so it
                    // has to be kept before the write.
                    ASSERT_TRUE(CDES::Crypt(decrypt, chained, buffer.data(), buffer.data(),
                                            static_cast<uint32_t>(length), key.data(),
                                            static_cast<uint8_t>(keyLength)));
                    EXPECT_EQ(buffer, CryptOf(decrypt, chained, in, key, keyLength));
                }
            }
        }
    }
}

TEST(Pad, FillsByKind) {
    // Kind 2 fills with the number of added bytes, kind 1 with 0x80 and then zeros, kind 0 with
    // zeros. At least one byte is added in each kind, so a length that is already a multiple of 8
    // gains a whole block: 8 becomes 16 and 0 becomes 8, while 13 becomes 16 with three bytes of
    // 0x03.
    struct Case {
        int kind;
        uint32_t length;
        uint32_t padded;
        Bytes pad;  // the bytes after the input
    } const cases[] = {
        {2, 0, 8, Bytes(8, 0x08)},
        {2, 5, 8, {0x03, 0x03, 0x03}},
        {2, 7, 8, {0x01}},
        {2, 8, 16, Bytes(8, 0x08)},
        {2, 13, 16, Bytes(3, 0x03)},
        {1, 7, 8, {0x80}},
        {1, 8, 16, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {1, 0, 8, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0, 3, 8, Bytes(5, 0x00)},
        {0, 8, 16, Bytes(8, 0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind=" + std::to_string(c.kind) + " length=" + std::to_string(c.length));
        const Bytes in = Pattern(c.length, 15);
        Bytes out(32, UNTOUCHED);
        // Goes in as the size of the output buffer and comes back as the padded length.
        uint32_t capacity = static_cast<uint32_t>(out.size());
        ASSERT_TRUE(CDES::Pad(c.kind, in.data(), c.length, out.data(), &capacity));
        EXPECT_EQ(capacity, c.padded);
        EXPECT_EQ(Slice(out, 0, c.length), in);
        EXPECT_EQ(Slice(out, c.length, c.padded - c.length), c.pad);
        // Only the padded length may be written, even though the buffer has room for more.
        EXPECT_EQ(Slice(out, c.padded, out.size() - c.padded),
                  Bytes(out.size() - c.padded, UNTOUCHED));
    }
}

TEST(Pad, InPlaceAndExactCapacity) {
    Bytes buffer = Pattern(16, 16);
    const Bytes text = Slice(buffer, 0, 11);
    uint32_t capacity = 16;  // exactly the padded length
    // The text is already in place, so the call only has to add five bytes of 0x05 after the first
    // 11.
    ASSERT_TRUE(CDES::Pad(2, buffer.data(), 11, buffer.data(), &capacity));
    EXPECT_EQ(capacity, 16u);
    EXPECT_EQ(buffer, Concat(text, Bytes(5, 0x05)));
}

TEST(Pad, RefusalsWriteNothing) {
    // The capacity must hold the padded length, not just the input: length 8 needs 16, so 15 is
    // refused, and length 0 still needs 8. The two bad kinds have ample room, so the kind alone is
    // the reason.
    struct Case {
        const char* what;
        int kind;
        uint32_t length;
        uint32_t capacity;
    } const cases[] = {
        {"capacity 7 for length 0", 2, 0, 7},
        {"capacity one short", 2, 8, 15},
        {"capacity 0", 0, 3, 0},
        {"kind 3", 3, 5, 32},
        {"kind -1", -1, 5, 32},
    };
    const Bytes in = Pattern(8, 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(32, UNTOUCHED);
        uint32_t capacity = c.capacity;
        EXPECT_FALSE(CDES::Pad(c.kind, in.data(), c.length, out.data(), &capacity));
        // On refusal the capacity keeps its value, so a caller can't take it for a padded length.
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_EQ(out, Bytes(32, UNTOUCHED));
    }
    // A length whose padded length would not fit in 32 bits.
    uint32_t capacity = UINT32_MAX;
    uint8_t out[8] = {};
    // The next multiple of 8 above this length is exactly 2 to the power 32, which wraps to 0 in
    // 32 bits and would pass any capacity check. The refusal must also come before the data is
    // touched, since both buffers hold only 8 bytes.
    EXPECT_FALSE(CDES::Pad(2, in.data(), UINT32_MAX - 3, out, &capacity));
    EXPECT_EQ(capacity, UINT32_MAX);
}

}  // namespace
