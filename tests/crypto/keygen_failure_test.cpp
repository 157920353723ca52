// GenerateKeyBytes when the operating system's source fails: this test links a failing source
// in place of the real one.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/encoding.h"
#include "crypto/os_random.h"

namespace ordelin {

// Writes part of the request, then reports failure, as an interrupted source might.
bool FillFromOsRandom(uint8_t* buffer, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) buffer[i] = 0xC3;
    return false;
}

}  // namespace ordelin

namespace {

TEST(GenerateKeyBytesFailure, ReturnsZeroAndLeavesNoPartialKey) {
    std::vector<uint8_t> buffer(32, 0x5A);
    EXPECT_EQ(GenerateKeyBytes(buffer.data()), 0u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 24),
              std::vector<uint8_t>(24, 0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 24, buffer.end()),
              std::vector<uint8_t>(8, 0x5A));
    EXPECT_EQ(GenerateKeyBytes(nullptr), 24u);
}

}  // namespace
