// Published known-answer vectors for DES and triple DES.
#include <gtest/gtest.h>

#include "crypto/des.h"
#include "test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::LoadVectors;

// The vectors are checked at two levels: CDES::Crypt in both directions without chaining, for one
// file per parameter, and then the block function alone with the single DES file. A failure in the
// first test but not in the second points to the code around the block function.
class KnownAnswer : public testing::TestWithParam<const char*> {};

TEST_P(KnownAnswer, CryptEnciphersAndDeciphers) {
    const auto vectors = LoadVectors(GetParam());
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.where);
        const auto length = static_cast<uint32_t>(v.plaintext.size());
        const auto keyLength = static_cast<uint8_t>(v.key.size());
        Bytes out(length);
        ASSERT_TRUE(
            CDES::Crypt(0, 0, v.plaintext.data(), out.data(), length, v.key.data(), keyLength));
        EXPECT_EQ(out, v.ciphertext);
        ASSERT_TRUE(
            CDES::Crypt(1, 0, v.ciphertext.data(), out.data(), length, v.key.data(), keyLength));
        EXPECT_EQ(out, v.plaintext);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KnownAnswer, testing::Values("des_ecb.txt", "tdes_ecb.txt"));

TEST(KnownAnswerBlock, BlockFunctionMatchesSingleDesVectors) {
    for (const auto& v : LoadVectors("des_ecb.txt")) {
        SCOPED_TRACE(v.where);
        CDES::RoundKeys roundKeys;
        // One set of round keys serves both directions; the last argument of CipherBlock picks the
        // direction.
        CDES::MakeSubkeys(v.key.data(), roundKeys);
        Bytes block = v.plaintext;
        CDES::CipherBlock(block.data(), block.data(), roundKeys, 0);  // in place
        EXPECT_EQ(block, v.ciphertext);
        CDES::CipherBlock(block.data(), block.data(), roundKeys, 7);  // any nonzero deciphers
        EXPECT_EQ(block, v.plaintext);
    }
}

}  // namespace
