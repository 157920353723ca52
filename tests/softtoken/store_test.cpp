// The image format and the store's promises: corrupt files are refused,
// a killed writer leaves a valid image, concurrent writers lose nothing.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "softtoken/image.h"
#include "softtoken/platform.h"
#include "test_support.h"
#include "tests/support/hex.h"

namespace softtoken_test {
namespace {

TokenImage SampleImage() {
    TokenImage image;
    image.tokenId.fill(0x5A);
    image.serial = std::string("SN\0-42", 6);
    image.capacity = 1000;
    image.kdfIterations = 20000;
    image.userPin.set = true;
    image.userPin.maxTries = 6;
    image.userPin.triesLeft = 4;
    image.userPin.salt.fill(0x11);
    image.userPin.hash.fill(0x22);
    image.files[-5] = ordelin::SecureBytes{1, 2, 3};
    image.files[20] = ordelin::SecureBytes{'a', 'b', 'c'};
    image.files[21] = ordelin::SecureBytes(24, 0xC3);
    image.files[23] = ordelin::SecureBytes{};
    return image;
}

void PutU32(ordelin::SecureBytes& bytes, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void FixChecksum(ordelin::SecureBytes& bytes) {
    PutU32(bytes, 12, static_cast<uint32_t>(bytes.size()));
    PutU32(bytes, bytes.size() - 4, Crc32(bytes.data(), bytes.size() - 4));
}

TEST(ImageFormat, RoundTripsByteForByte) {
    const ordelin::SecureBytes bytes = SerializeImage(SampleImage());
    TokenImage parsed;
    ASSERT_EQ(ParseImage(bytes.data(), bytes.size(), &parsed), ParseError::None);
    EXPECT_EQ(parsed.serial, SampleImage().serial);
    EXPECT_EQ(parsed.userPin.triesLeft, 4u);
    EXPECT_FALSE(parsed.soPin.set);
    EXPECT_EQ(parsed.files, SampleImage().files);
    EXPECT_EQ(parsed.FreeSpace(), 1000u - 30u);
    EXPECT_EQ(SerializeImage(parsed), bytes);
}

TEST(ImageFormat, FieldsSitAtFixedLittleEndianOffsets) {
    // Pins the layout that images written on another platform rely on.
    const ordelin::SecureBytes b = SerializeImage(SampleImage());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "VZSTOKEN");
    const auto u32 = [&](size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
               uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(b[8] | b[9] << 8, 1);                  // version
    EXPECT_EQ(u32(12), b.size());                    // total length
    EXPECT_EQ(u32(16), 1000u);                       // capacity
    EXPECT_EQ(u32(20), 20000u);                      // iterations
    EXPECT_EQ(b[24], 0x5A);                          // token id
    EXPECT_EQ(u32(40), 6u);                          // serial length
    EXPECT_EQ(b[44 + 2], 0);                         // the serial's zero byte
    EXPECT_EQ(u32(108), 1u);                         // user PIN set
    EXPECT_EQ(u32(112), 6u);                         // tries allowed
    EXPECT_EQ(u32(116), 4u);                         // tries left
    EXPECT_EQ(u32(168), 0u);                         // no SO PIN
    EXPECT_EQ(u32(228), 4u);                         // file count
    EXPECT_EQ(u32(232), static_cast<uint32_t>(-5));  // first id, signed order
    EXPECT_EQ(u32(236), 3u);
    EXPECT_EQ(u32(b.size() - 4), Crc32(b.data(), b.size() - 4));
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST(ImageFormat, EveryTruncationAndEveryFlippedByteIsRefused) {
    const ordelin::SecureBytes bytes = SerializeImage(SampleImage());
    TokenImage parsed;
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_NE(ParseImage(bytes.data(), size, &parsed), ParseError::None) << size;
    ordelin::SecureBytes longer = bytes;
    longer.push_back(0);
    EXPECT_NE(ParseImage(longer.data(), longer.size(), &parsed), ParseError::None);
    for (size_t i = 0; i < bytes.size(); ++i) {
        ordelin::SecureBytes flipped = bytes;
        flipped[i] ^= 0x01;
        EXPECT_NE(ParseImage(flipped.data(), flipped.size(), &parsed), ParseError::None) << i;
    }
}

TEST(ImageFormat, StructuralFaultsAreRefusedEvenWithAValidChecksum) {
    struct Case {
        const char* name;
        std::function<void(ordelin::SecureBytes&)> damage;
        ParseError error;
    };
    const Case cases[] = {
        {"magic", [](auto& b) { b[0] = 'X'; }, ParseError::BadMagic},
        {"future version", [](auto& b) { b[8] = 2; }, ParseError::UnsupportedVersion},
        {"flags", [](auto& b) { b[10] = 1; }, ParseError::BadHeader},
        {"capacity too big", [](auto& b) { PutU32(b, 16, MAX_CAPACITY + 1); },
         ParseError::BadHeader},
        {"iterations 0", [](auto& b) { PutU32(b, 20, 0); }, ParseError::BadHeader},
        {"serial length 65", [](auto& b) { PutU32(b, 40, 65); }, ParseError::BadHeader},
        {"serial padding", [](auto& b) { b[44 + 63] = 1; }, ParseError::BadHeader},
        {"PIN state 2", [](auto& b) { PutU32(b, 108, 2); }, ParseError::BadPinRecord},
        {"tries left above limit", [](auto& b) { PutU32(b, 116, 7); }, ParseError::BadPinRecord},
        {"unset PIN with data", [](auto& b) { b[168 + 20] = 1; }, ParseError::BadPinRecord},
        {"capacity below use", [](auto& b) { PutU32(b, 16, 29); }, ParseError::BadFileTable},
        {"too many files", [](auto& b) { PutU32(b, 228, MAX_FILES + 1); },
         ParseError::BadFileTable},
        {"fewer files than stored", [](auto& b) { PutU32(b, 228, 3); }, ParseError::BadFileTable},
        {"more files than stored", [](auto& b) { PutU32(b, 228, 5); }, ParseError::BadFileTable},
        {"ids out of order", [](auto& b) { PutU32(b, 232, 20); }, ParseError::BadFileTable},
        {"file past the end", [](auto& b) { PutU32(b, 236, 0x7FFFFFFF); },
         ParseError::BadFileTable},
    };
    for (const Case& c : cases) {
        ordelin::SecureBytes bytes = SerializeImage(SampleImage());
        c.damage(bytes);
        FixChecksum(bytes);
        TokenImage parsed;
        EXPECT_EQ(ParseImage(bytes.data(), bytes.size(), &parsed), c.error) << c.name;
    }
}

TEST(PinHash, IsPbkdf2HmacSha256) {
    struct Case {
        std::string pin;
        std::string salt;
        uint32_t iterations;
        const char* hash;
    };
    std::string salt16;
    for (int i = 0; i < 16; ++i) salt16.push_back(static_cast<char>(i));
    const Case cases[] = {
        {"password", "salt", 1, "120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B"},
        {"password", "salt", 4096,
         "C5E478D59288C841AA530DB6845C4C8D962893A001CE4E11A4963873AA98134A"},
        {"", "salt", 3, "5DDF839AFA2D5FB4BE56E1A0F48917617559BEF61EC122BFCA1C7F75AC8F401D"},
        // A PIN longer than the hash's block is hashed first; one of exactly
        // a block is not.
        {std::string(65, 'p'), salt16, 1000,
         "C317A8AD4BACAAE77F32C753766DD8D078734ACB7B651A30344B77DE09B64133"},
        {std::string(64, 'x'), "", 2,
         "BA535C31BDC5B38965436BD250E858323C5112D033C08433F9DA94B6DA64BCAB"},
    };
    for (const Case& c : cases) {
        uint8_t hash[platform::PIN_HASH_LENGTH];
        ASSERT_TRUE(platform::DerivePinHash(c.pin, reinterpret_cast<const uint8_t*>(c.salt.data()),
                                            c.salt.size(), c.iterations, hash));
        EXPECT_EQ(
            ordelin::testsupport::ToHex(std::string(reinterpret_cast<char*>(hash), sizeof hash)),
            c.hash)
            << c.pin.size() << " bytes, " << c.iterations << " iterations";
    }
}

TEST_F(StoreTest, ForeignAndOversizedFilesAreCorruptNotFatal) {
    fs::create_directories(m_storeDir);
    std::ofstream(OpenStore().ImagePath(1)) << "";
    std::ofstream(OpenStore().ImagePath(2), std::ios::binary)
        << std::string(MAX_IMAGE_SIZE + 1, 'V');
    fs::create_directory(OpenStore().ImagePath(3));
    EXPECT_EQ(OpenStore().Read(1).state, SlotState::Corrupt);
    EXPECT_EQ(OpenStore().Read(2).state, SlotState::Corrupt);
    EXPECT_NE(OpenStore().Read(3).state, SlotState::Valid);
    for (int slot : {1, 2, 3}) {
        KeyHandle h = 0;
        EXPECT_NE(Lib().VZConnectDev(slot, &h), 0) << slot;
    }
}

// A child that rewrites one large file of the token as fast as it can; every
// version of the file is one byte value repeated, so a torn write shows.
[[noreturn]] void RewriteForever(const std::string& storeDir) {
    Store store(storeDir);
    for (uint8_t round = 1;; ++round) {
        store.Update(0, [&](TokenImage& image) {
            image.files[21] = ordelin::SecureBytes(16 * 1024, round);
            return true;
        });
    }
}

TEST_F(StoreTest, WriterKilledAtAnyMomentLeavesAValidImage) {
    MakeToken(0);
    std::set<uint8_t> versionsSeen;
    const auto inspect = [&](int kills) {
        const SlotContent content = OpenStore().Read(0);
        ASSERT_EQ(content.state, SlotState::Valid)
            << "after kill " << kills << ": " << Describe(content.error);
        auto it = content.image.files.find(21);
        if (it == content.image.files.end()) return;  // killed before its first write
        ASSERT_EQ(it->second.size(), 16u * 1024);
        const uint8_t version = it->second[0];
        for (uint8_t byte : it->second) ASSERT_EQ(byte, version) << "torn file";
        versionsSeen.insert(version);
    };
    // At least 1.5 s, each kill 1 ms and up to 15 ms more (1 s at the widest)
    // into the work, and on until some writer was seen to get past its first write.
    const KillPlan plan{std::chrono::milliseconds(1500), 1000, 15000, 1000000, 12345};
    const auto rewrite = [&] { RewriteForever(m_storeDir); };
    const auto sawTwoVersions = [&] { return versionsSeen.size() > 1; };
    ASSERT_NO_FATAL_FAILURE(KillAtAnyMoment(plan, rewrite, inspect, sawTwoVersions));
    EXPECT_GT(versionsSeen.size(), 1u) << "the writers did write";
    // The library still works on the image the last writer left.
    const KeyHandle h = Connect(0);
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(StoreTest, TwoProcessesChangingOneTokenLoseNothing) {
    MakeToken(0);
    constexpr int FILES_EACH = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Through the library, as two programs would.
            int failures = 0;
            KeyHandle h = 0;
            if (Lib().VZConnectDev(0, &h) != 0) _exit(100);
            for (int i = 0; i < FILES_EACH; ++i) {
                const int32_t id = 1000 * (c + 1) + i;
                const uint8_t data[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(i)};
                failures += Lib().VZCreateFile(h, id, 0, 0, 0, 2) != 0;
                failures += Lib().VZWriteFile(h, id, data, 2) != 0;
                if (i % 8 == 0) failures += Lib().VZVerifyUserPin(h, "1234") != 0;
                if (i % 8 == 4) failures += Lib().VZVerifyUserPin(h, "wrong") == 0;
            }
            failures += Lib().VZVerifyUserPin(h, "1234") != 0;
            Lib().VZDisconnectDev(h);
            _exit(failures > 99 ? 99 : failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child failures: " << WEXITSTATUS(status);
    }
    const TokenImage image = ReadImage(0);
    EXPECT_EQ(image.files.size(), 2u * FILES_EACH);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < FILES_EACH; ++i) {
            auto it = image.files.find(1000 * (c + 1) + i);
            ASSERT_NE(it, image.files.end()) << c << "/" << i;
            EXPECT_EQ(it->second,
                      (ordelin::SecureBytes{static_cast<uint8_t>(c), static_cast<uint8_t>(i)}));
        }
    // Each process ended on a right PIN, which restores the counter.
    EXPECT_EQ(image.userPin.triesLeft, 6u);
}

}  // namespace
}  // namespace softtoken_test
