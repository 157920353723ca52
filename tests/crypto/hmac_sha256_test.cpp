// HMAC-SHA-256 against the known answers of RFC 4231 (and the empty case),
// whichever platform library computes it.
#include "crypto/hmac_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace ordelin {
namespace {

std::string Mac(const std::vector<std::uint8_t>& key, const std::string& message) {
    std::uint8_t out[HMAC_SHA256_LEN];
    // EXPECT rather than ASSERT, since ASSERT can be used only in functions returning void. After
    // a failed call the digest is still formatted, and the comparison in the caller may then fail
    // too. For an empty vector data() may be null, so the function has to accept a null key of
    // length zero.
    EXPECT_TRUE(HmacSha256(key.data(), key.size(),
                           reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                           out));
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    // High half first, in lower case like the expected strings: 0xb0 becomes "b0".
    for (std::uint8_t b : out) hex += {HEX[b >> 4], HEX[b & 15]};
    return hex;
}

std::vector<std::uint8_t> Repeated(std::uint8_t b, std::size_t n) {
    // Parentheses choose the constructor taking count and value; braces would build a vector of
    // the two elements n and b.
    return std::vector<std::uint8_t>(n, b);
}

TEST(HmacSha256, KnownAnswers) {
    std::vector<std::uint8_t> counting;
    // Gives the 25-byte key 0x01 to 0x19.
    for (std::uint8_t b = 1; b <= 25; ++b) counting.push_back(b);
    struct Case {
        std::vector<std::uint8_t> key;
        std::string message;
        const char* mac;
    };
    const Case cases[] = {
        {Repeated(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Repeated(0xaa, 20), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than a block are hashed first.
        {Repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Repeated(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // The first 20 characters of the message name the failing row; they differ between the rows,
    // even between the two that share the 131-byte key.
    for (const Case& c : cases) EXPECT_EQ(Mac(c.key, c.message), c.mac) << c.message.substr(0, 20);
}

}  // namespace
}  // namespace ordelin
