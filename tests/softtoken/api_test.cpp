// The library's behaviour through its C interface, as the control uses it.
#include <time.h>

#include <chrono>
#include <functional>
#include <set>

#include "test_support.h"

namespace softtoken_test {
namespace {

using ApiTest = StoreTest;

std::vector<uint8_t> ReadFile(const Library& lib, KeyHandle h, int32_t id) {
    uint32_t length = 0;
    EXPECT_EQ(lib.VZReadFile(h, id, nullptr, &length), 0);
    std::vector<uint8_t> data(length + 1, 0xEE);
    EXPECT_EQ(lib.VZReadFile(h, id, data.data(), &length), 0);
    data.resize(length);
    return data;
}

TEST_F(ApiTest, SlotAnswersExactlyWhenItHoldsAValidToken) {
    struct Case {
        const char* name;
        std::set<int> tokens;
        std::set<int> corrupt;
    };
    const Case cases[] = {
        {"no token", {}, {}},
        {"one token at slot 0", {0}, {}},
        {"one token at slot 3 only", {3}, {}},
        {"two tokens", {0, 5}, {}},
        {"every slot", {0, 1, 2, 3, 4, 5, 6}, {}},
        {"corrupt image beside a token", {1}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string storeDir = dir.Path() + "/store";
        setenv("VZ_STORE", storeDir.c_str(), 1);
        m_storeDir = storeDir;
        for (int slot : c.tokens) MakeToken(slot);
        for (int slot : c.corrupt) {
            std::ofstream(OpenStore().ImagePath(slot)) << "not a token image";
        }
        std::set<KeyHandle> handles;
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            KeyHandle h = 0;
            const int32_t rc = Lib().VZConnectDev(slot, &h);
            EXPECT_EQ(rc == 0, c.tokens.count(slot) == 1) << "slot " << slot;
            if (rc == 0) {
                EXPECT_TRUE(handles.insert(h).second) << "handles are distinct";
                EXPECT_EQ(Lib().VZDisconnectDev(h), 0);
            }
        }
    }
    for (int32_t slot : {-1, 7, 100, INT32_MIN}) {
        KeyHandle h = 0;
        EXPECT_NE(Lib().VZConnectDev(slot, &h), 0) << slot;
    }
    EXPECT_NE(Lib().VZConnectDev(0, nullptr), 0);
}

TEST_F(ApiTest, FileLifecycleAsTheControlDrivesIt) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    int32_t flag = 2;
    ASSERT_EQ(Lib().VZHasFileExist(h, 20, &flag), 0);
    EXPECT_EQ(flag, 0);

    const std::string name = "abc";
    ASSERT_EQ(Lib().VZCreateFile(h, 20, 0, 0, 0, 3), 0);
    ASSERT_EQ(Lib().VZWriteFile(h, 20, reinterpret_cast<const uint8_t*>(name.data()), 3), 0);
    flag = 2;
    ASSERT_EQ(Lib().VZHasFileExist(h, 20, &flag), 0);
    EXPECT_EQ(flag, 1);

    uint32_t length = 0;
    ASSERT_EQ(Lib().VZReadFile(h, 20, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
    std::vector<uint8_t> buffer(length + 1, 0);
    ASSERT_EQ(Lib().VZReadFile(h, 20, buffer.data(), &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "abc");
    EXPECT_EQ(buffer[3], 0) << "nothing written past the file";

    ASSERT_EQ(Lib().VZDeleteFile(h, 20), 0);
    flag = 2;
    ASSERT_EQ(Lib().VZHasFileExist(h, 20, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_NE(Lib().VZDeleteFile(h, 20), 0) << "already gone";
    EXPECT_NE(Lib().VZReadFile(h, 20, nullptr, &length), 0);
    EXPECT_EQ(Lib().VZDisconnectDev(h), 0);

    // The change is on the token, not in the connection.
    EXPECT_EQ(ReadImage(0).files.count(20), 0u);
}

TEST_F(ApiTest, CreateMakesAFileOfExactlyTheSizeWithinTheFreeSpace) {
    TokenSpec spec;
    spec.capacity = 100;
    MakeToken(0, spec);
    const KeyHandle h = Connect(0);
    uint32_t size = 0;
    ASSERT_EQ(Lib().VZGetTotalSize(h, &size), 0);
    EXPECT_EQ(size, 100u);

    EXPECT_EQ(Lib().VZCreateFile(h, 1, 0, 0, 0, 60), 0);
    EXPECT_EQ(Lib().VZCreateFile(h, 2, 0, 0, 0, 40), 0) << "exactly the free space";
    ASSERT_EQ(Lib().VZGetFreeSize(h, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Lib().VZCreateFile(h, 3, 0, 0, 0, 0), 0) << "an empty file takes no space";
    ASSERT_EQ(Lib().VZDisconnectDev(h), 0);  // others see the changes once they are kept

    const TokenImage image = ReadImage(0);
    ASSERT_EQ(image.files.size(), 3u);
    EXPECT_EQ(image.files.at(1).size(), 60u);
    EXPECT_EQ(image.files.at(2).size(), 40u);
    EXPECT_EQ(image.files.at(3).size(), 0u);

    // Refusals, each on a connection of its own (a failed change undoes the
    // connection's other changes).
    const std::vector<std::pair<const char*, std::function<int32_t(KeyHandle)>>> refused = {
        {"existing id", [&](KeyHandle c) { return Lib().VZCreateFile(c, 1, 0, 0, 0, 0); }},
        {"beyond the free space",
         [&](KeyHandle c) { return Lib().VZCreateFile(c, 4, 0, 0, 0, 1); }},
        {"reserved arguments are 0",
         [&](KeyHandle c) { return Lib().VZCreateFile(c, 4, 1, 0, 0, 0); }},
        {"size beyond any capacity",
         [&](KeyHandle c) { return Lib().VZCreateFile(c, -1, 0, 0, 0, UINT32_MAX); }},
    };
    for (const auto& [what, call] : refused) {
        const KeyHandle c = Connect(0);
        EXPECT_NE(call(c), 0) << what;
        Lib().VZDisconnectDev(c);
    }
    EXPECT_EQ(ReadImage(0).files.size(), 3u);

    const KeyHandle h2 = Connect(0);
    EXPECT_EQ(ReadFile(Lib(), h2, 1), std::vector<uint8_t>(60, 0)) << "a new file reads as zeros";
    ASSERT_EQ(Lib().VZDeleteFile(h2, 1), 0);
    ASSERT_EQ(Lib().VZGetFreeSize(h2, &size), 0);
    EXPECT_EQ(size, 60u) << "deleting gives the space back";
    Lib().VZDisconnectDev(h2);
}

TEST_F(ApiTest, WriteStartsAtTheFirstByteAndStaysInsideTheFile) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(h, 23, 0, 0, 0, 6), 0);
    const uint8_t first[] = {1, 2, 3, 4, 5, 6};
    const uint8_t second[] = {9, 9};
    ASSERT_EQ(Lib().VZWriteFile(h, 23, first, 6), 0);
    ASSERT_EQ(Lib().VZWriteFile(h, 23, second, 2), 0);
    EXPECT_EQ(ReadFile(Lib(), h, 23), (std::vector<uint8_t>{9, 9, 3, 4, 5, 6}));

    const uint8_t seven[7] = {};
    EXPECT_NE(Lib().VZWriteFile(h, 23, seven, 7), 0) << "longer than the file";
    EXPECT_NE(Lib().VZWriteFile(h, 24, first, 1), 0) << "no such file";
    EXPECT_NE(Lib().VZWriteFile(h, 23, nullptr, 1), 0);
    EXPECT_EQ(Lib().VZWriteFile(h, 23, nullptr, 0), 0) << "writing nothing is fine";
    EXPECT_EQ(ReadFile(Lib(), h, 23), (std::vector<uint8_t>{9, 9, 3, 4, 5, 6}));
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, TwoStepReadsRefuseShortBuffersAndLeaveThemAlone) {
    TokenSpec spec;
    spec.serial = std::string("AB\0CD", 5);
    MakeToken(0, spec);
    const KeyHandle h = Connect(0);

    uint32_t length = 0;
    ASSERT_EQ(Lib().VZGetSerial(h, nullptr, &length), 0);
    EXPECT_EQ(length, 5u);
    std::vector<char> serial(length + 1, 'x');
    ASSERT_EQ(Lib().VZGetSerial(h, serial.data(), &length), 0);
    EXPECT_EQ(std::string(serial.data(), length), spec.serial);
    EXPECT_EQ(std::string(serial.data()), "AB") << "a reader stops at the zero byte";

    uint32_t shortLength = 4;
    std::vector<char> small(8, 'x');
    EXPECT_NE(Lib().VZGetSerial(h, small.data(), &shortLength), 0);
    EXPECT_EQ(shortLength, 4u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_NE(Lib().VZGetSerial(h, nullptr, nullptr), 0);

    ASSERT_EQ(Lib().VZCreateFile(h, 21, 0, 0, 0, 24), 0);
    shortLength = 23;
    std::vector<uint8_t> buffer(24, 0xEE);
    EXPECT_NE(Lib().VZReadFile(h, 21, buffer.data(), &shortLength), 0);
    EXPECT_EQ(shortLength, 23u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_NE(Lib().VZReadFile(h, 21, buffer.data(), nullptr), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, WrongPinSpendsATryBeforeTheAnswerAndTheRightOneRestoresIt) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    EXPECT_NE(Lib().VZVerifyUserPin(h, "0000"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 5u) << "the spent try is stored";
    EXPECT_NE(Lib().VZVerifyUserPin(h, "12345"), 0);
    EXPECT_NE(Lib().VZVerifyUserPin(h, ""), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 3u);
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u);
    EXPECT_NE(Lib().VZVerifyUserPin(h, nullptr), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, LockedPinRefusesEvenTheRightValueUntilTheSoRewritesIt) {
    for (uint32_t maxTries : {1u, 3u, 6u}) {
        SCOPED_TRACE(maxTries);
        TokenSpec spec;
        spec.maxTries = maxTries;
        OpenStore().Remove(0);
        MakeToken(0, spec);
        const KeyHandle h = Connect(0);
        for (uint32_t i = 0; i < maxTries; ++i) EXPECT_NE(Lib().VZVerifyUserPin(h, "bad"), 0);
        EXPECT_TRUE(ReadImage(0).userPin.Locked());
        EXPECT_NE(Lib().VZVerifyUserPin(h, "1234"), 0) << "locked";
        EXPECT_NE(Lib().VZChangeUserPin(h, "1234", "5678"), 0) << "locked";

        ASSERT_EQ(Lib().VZVerifySOPin(h, "87654321"), 0);
        ASSERT_EQ(Lib().VZReWriteUserPin(h, "5678"), 0);
        Lib().VZDisconnectDev(h);
        EXPECT_FALSE(ReadImage(0).userPin.Locked());
        const KeyHandle again = Connect(0);
        EXPECT_EQ(Lib().VZVerifyUserPin(again, "5678"), 0);
        EXPECT_NE(Lib().VZVerifyUserPin(again, "1234"), 0) << "old PIN replaced";
        Lib().VZDisconnectDev(again);
    }
}

TEST_F(ApiTest, ZeroMaxTriesNeverLocks) {
    TokenSpec spec;
    spec.maxTries = 0;
    MakeToken(0, spec);
    const KeyHandle h = Connect(0);
    for (int i = 0; i < 20; ++i) EXPECT_NE(Lib().VZVerifyUserPin(h, "bad"), 0);
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, ChangeUserPinNeedsTheOldPin) {
    MakeToken(0);
    KeyHandle h = Connect(0);
    EXPECT_NE(Lib().VZChangeUserPin(h, "9999", "5678"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 5u) << "a wrong old PIN spends a try";
    ASSERT_EQ(Lib().VZChangeUserPin(h, "1234", "5678"), 0);
    Lib().VZDisconnectDev(h);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u);
    h = Connect(0);
    EXPECT_NE(Lib().VZVerifyUserPin(h, "1234"), 0);
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "5678"), 0);
    EXPECT_EQ(Lib().VZChangeUserPin(h, "5678", ""), 0) << "an empty PIN is a PIN";
    EXPECT_EQ(Lib().VZVerifyUserPin(h, ""), 0);
    EXPECT_NE(Lib().VZChangeUserPin(h, nullptr, "x"), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, SoOperationsNeedTheSoPinOnThisConnection) {
    MakeToken(0);
    KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(h, 20, 0, 0, 0, 1), 0);
    EXPECT_NE(Lib().VZReWriteUserPin(h, "x"), 0);
    EXPECT_NE(Lib().VZErase(h), 0);
    ASSERT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    EXPECT_NE(Lib().VZErase(h), 0) << "the user PIN is not enough";

    ASSERT_EQ(Lib().VZVerifySOPin(h, "87654321"), 0);
    const KeyHandle other = Connect(0);
    EXPECT_NE(Lib().VZErase(other), 0) << "verified on another connection";
    Lib().VZDisconnectDev(other);
    EXPECT_EQ(Lib().VZErase(h), 0);
    EXPECT_TRUE(ReadImage(0).files.empty());

    EXPECT_NE(Lib().VZVerifySOPin(h, "wrong"), 0);
    EXPECT_NE(Lib().VZReWriteUserPin(h, "x"), 0) << "a failed check withdraws the right";
    EXPECT_EQ(ReadImage(0).soPin.triesLeft, 5u);

    EXPECT_NE(Lib().VZChangeSOPin(h, "wrong", "1111"), 0);
    ASSERT_EQ(Lib().VZChangeSOPin(h, "87654321", "1111"), 0);
    EXPECT_NE(Lib().VZVerifySOPin(h, "87654321"), 0);
    EXPECT_EQ(Lib().VZVerifySOPin(h, "1111"), 0);
    Lib().VZDisconnectDev(h);

    // Reconnecting starts without SO rights.
    h = Connect(0);
    EXPECT_NE(Lib().VZErase(h), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, TokenWithoutSoPinRefusesEverySoPin) {
    TokenSpec spec;
    spec.soPin.reset();
    MakeToken(0, spec);
    const KeyHandle h = Connect(0);
    for (const char* pin : {"", "87654321", "0"}) EXPECT_NE(Lib().VZVerifySOPin(h, pin), 0);
    EXPECT_NE(Lib().VZReWriteUserPin(h, "x"), 0);
    Lib().VZDisconnectDev(h);
}

// Every entry point that takes a handle, called with that handle.
std::vector<std::pair<const char*, std::function<int32_t(KeyHandle)>>> HandleCalls(
    const Library& lib) {
    static uint8_t buffer[64];
    static uint32_t length;
    static int32_t flag;
    return {
        {"VZDisconnectDev", [&](KeyHandle h) { return lib.VZDisconnectDev(h); }},
        {"VZErase", [&](KeyHandle h) { return lib.VZErase(h); }},
        {"VZCheckStructure", [&](KeyHandle h) { return lib.VZCheckStructure(h); }},
        {"VZCreateFile", [&](KeyHandle h) { return lib.VZCreateFile(h, 30, 0, 0, 0, 1); }},
        {"VZWriteFile", [&](KeyHandle h) { return lib.VZWriteFile(h, 20, buffer, 1); }},
        {"VZReadFile size", [&](KeyHandle h) { return lib.VZReadFile(h, 20, nullptr, &length); }},
        {"VZReadFile read",
         [&](KeyHandle h) { return length = 64, lib.VZReadFile(h, 20, buffer, &length); }},
        {"VZDeleteFile", [&](KeyHandle h) { return lib.VZDeleteFile(h, 20); }},
        {"VZHasFileExist", [&](KeyHandle h) { return lib.VZHasFileExist(h, 20, &flag); }},
        {"VZVerifyUserPin", [&](KeyHandle h) { return lib.VZVerifyUserPin(h, "1234"); }},
        {"VZChangeUserPin", [&](KeyHandle h) { return lib.VZChangeUserPin(h, "1234", "1234"); }},
        {"VZReWriteUserPin", [&](KeyHandle h) { return lib.VZReWriteUserPin(h, "1234"); }},
        {"VZVerifySOPin", [&](KeyHandle h) { return lib.VZVerifySOPin(h, "87654321"); }},
        {"VZChangeSOPin",
         [&](KeyHandle h) { return lib.VZChangeSOPin(h, "87654321", "87654321"); }},
        {"VZGetSerial size", [&](KeyHandle h) { return lib.VZGetSerial(h, nullptr, &length); }},
        {"VZGetSerial read",
         [&](KeyHandle h) {
             return length = 64, lib.VZGetSerial(h, reinterpret_cast<char*>(buffer), &length);
         }},
        {"VZGetTotalSize", [&](KeyHandle h) { return lib.VZGetTotalSize(h, &length); }},
        {"VZGetFreeSize", [&](KeyHandle h) { return lib.VZGetFreeSize(h, &length); }},
    };
}

TEST_F(ApiTest, UnknownAndClosedHandlesFailEverywhere) {
    MakeToken(0);
    KeyHandle closed = Connect(0);
    ASSERT_EQ(Lib().VZDisconnectDev(closed), 0);
    const KeyHandle live = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(live, 20, 0, 0, 0, 1), 0);
    for (const auto& [name, call] : HandleCalls(Lib())) {
        for (KeyHandle bad : {KeyHandle{0}, closed, live + 1000, KeyHandle{0xFFFFFFFF}}) {
            EXPECT_EQ(call(bad), VZ_E_BAD_HANDLE) << name << " with handle " << bad;
        }
    }
    EXPECT_EQ(Lib().VZDisconnectDev(live), 0);
    EXPECT_EQ(ReadImage(0).files.count(20), 1u) << "nothing changed through a bad handle";
}

TEST_F(ApiTest, NullOutputPointersFailWithoutCrashing) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(h, 20, 0, 0, 0, 1), 0);
    EXPECT_NE(Lib().VZHasFileExist(h, 20, nullptr), 0);
    EXPECT_NE(Lib().VZReadFile(h, 20, nullptr, nullptr), 0);
    EXPECT_NE(Lib().VZGetTotalSize(h, nullptr), 0);
    EXPECT_NE(Lib().VZGetFreeSize(h, nullptr), 0);
    EXPECT_NE(Lib().VZVerifySOPin(h, nullptr), 0);
    EXPECT_NE(Lib().VZReWriteUserPin(h, nullptr), 0);
    EXPECT_NE(Lib().VZChangeSOPin(h, "87654321", nullptr), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, RemovedOrReplacedTokenFailsWhileConnected) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCheckStructure(h), 0);

    ASSERT_EQ(OpenStore().Remove(0), StoreStatus::Ok);
    for (const auto& [name, call] : HandleCalls(Lib())) {
        if (std::string(name) == "VZDisconnectDev") continue;
        EXPECT_NE(call(h), 0) << name << " after removal";
    }
    EXPECT_FALSE(fs::exists(OpenStore().ImagePath(0))) << "nothing recreated the image";

    // Another token in the same slot is not the connected one.
    MakeToken(0);
    for (const auto& [name, call] : HandleCalls(Lib())) {
        if (std::string(name) == "VZDisconnectDev") continue;
        EXPECT_NE(call(h), 0) << name << " after the token was replaced";
    }
    EXPECT_TRUE(ReadImage(0).files.empty());

    // A corrupt image is no token either.
    const KeyHandle fresh = Connect(0);
    std::ofstream(OpenStore().ImagePath(0), std::ios::trunc) << "garbage";
    EXPECT_NE(Lib().VZCheckStructure(fresh), 0);
    EXPECT_NE(Lib().VZHasFileExist(fresh, 20, nullptr), 0);
    EXPECT_EQ(Lib().VZDisconnectDev(fresh), 0);
    EXPECT_EQ(Lib().VZDisconnectDev(h), 0) << "the dead connection can still be closed";
    EXPECT_NE(Lib().VZDisconnectDev(h), 0) << "but only once";
}

TEST_F(ApiTest, EachConnectionWorksOnItsOwnToken) {
    TokenSpec a, b;
    a.serial = "TOKEN-A";
    b.serial = "TOKEN-B";
    b.pin = "b-pin";
    MakeToken(0, a);
    MakeToken(5, b);
    const KeyHandle ha = Connect(0);
    const KeyHandle hb = Connect(5);
    ASSERT_EQ(Lib().VZCreateFile(ha, 23, 0, 0, 0, 4), 0);
    int32_t flag = 2;
    ASSERT_EQ(Lib().VZHasFileExist(hb, 23, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_NE(Lib().VZVerifyUserPin(hb, "1234"), 0);
    EXPECT_EQ(Lib().VZVerifyUserPin(hb, "b-pin"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u);

    char serial[16] = {};
    uint32_t length = sizeof serial;
    ASSERT_EQ(Lib().VZGetSerial(hb, serial, &length), 0);
    EXPECT_STREQ(serial, "TOKEN-B");
    Lib().VZDisconnectDev(ha);
    Lib().VZDisconnectDev(hb);
}

TEST_F(ApiTest, DefaultIterationCountStillVerifiesQuickly) {
    // Tokens made by vzkey use the default PBKDF2 cost; one check must stay cheap.
    TokenParams params;
    params.serial = "SN";
    params.userPin = "1234";
    std::optional<TokenImage> image = NewToken(params);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kdfIterations, DEFAULT_KDF_ITERATIONS);
    ASSERT_EQ(OpenStore().Put(0, *image, true), StoreStatus::Ok);
    const KeyHandle h = Connect(0);
    // The processor time the check costs, not the time on the clock: on a
    // loaded machine the clock also counts the time other programs ran.
    const auto cpuNow = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto start = cpuNow();
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    const auto elapsed = cpuNow() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 500);
    Lib().VZDisconnectDev(h);
}

TEST_F(ApiTest, SetLogTypeAcceptsAnyType) {
    for (int32_t type : {0, 1, 2, -1}) EXPECT_EQ(Lib().VZSetLogType(type), 0) << type;
}

TEST_F(ApiTest, DefaultStoreIsThePerUserDataFolder) {
    const std::optional<std::string> home = ordelin::softtoken::platform::GetEnv("HOME");
    unsetenv("VZ_STORE");
    setenv("XDG_DATA_HOME", m_dir.Path().c_str(), 1);
    EXPECT_EQ(Store::FromEnvironment().Dir(), m_dir.Path() + "/ordelin-softtoken");
    m_storeDir = m_dir.Path() + "/ordelin-softtoken";
    MakeToken(2);
    KeyHandle h = 0;
    EXPECT_EQ(Lib().VZConnectDev(2, &h), 0);
    Lib().VZDisconnectDev(h);
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", m_dir.Path().c_str(), 1);
    EXPECT_EQ(Store::FromEnvironment().Dir(), m_dir.Path() + "/.local/share/ordelin-softtoken");
    // A relative XDG_DATA_HOME would name a folder below the current one: ignored.
    for (const char* relative : {"data", "./data", ""}) {
        setenv("XDG_DATA_HOME", relative, 1);
        EXPECT_EQ(Store::FromEnvironment().Dir(), m_dir.Path() + "/.local/share/ordelin-softtoken")
            << "XDG_DATA_HOME=" << relative;
    }
    unsetenv("XDG_DATA_HOME");
    if (home) setenv("HOME", home->c_str(), 1);
}

TEST_F(ApiTest, PinChangesKeepTheTokensOwnTryLimit) {
    TokenSpec spec;
    spec.maxTries = 3;
    MakeToken(0, spec);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZVerifyUserPin(h, "wrong"), VZ_E_WRONG_PIN);
    ASSERT_EQ(Lib().VZChangeUserPin(h, "1234", "5678"), 0);
    ASSERT_EQ(Lib().VZChangeSOPin(h, "87654321", "1111"), 0);
    ASSERT_EQ(Lib().VZVerifySOPin(h, "1111"), 0);
    Lib().VZDisconnectDev(h);
    TokenImage image = ReadImage(0);
    for (const PinRecord* pin : {&image.userPin, &image.soPin}) {
        EXPECT_EQ(pin->maxTries, 3u) << (pin == &image.userPin ? "user" : "SO") << " PIN";
        EXPECT_EQ(pin->triesLeft, 3u) << (pin == &image.userPin ? "user" : "SO") << " PIN";
    }

    // The SO's new user PIN keeps it too; and so does an unlimited token's.
    const KeyHandle so = Connect(0);
    ASSERT_EQ(Lib().VZVerifySOPin(so, "1111"), 0);
    ASSERT_EQ(Lib().VZReWriteUserPin(so, "2468"), 0);
    Lib().VZDisconnectDev(so);
    EXPECT_EQ(ReadImage(0).userPin.maxTries, 3u);

    spec.maxTries = 0;
    MakeToken(1, spec);
    const KeyHandle unlimited = Connect(1);
    ASSERT_EQ(Lib().VZChangeUserPin(unlimited, "1234", "5678"), 0);
    Lib().VZDisconnectDev(unlimited);
    EXPECT_EQ(ReadImage(1).userPin.maxTries, 0u);
}

}  // namespace
}  // namespace softtoken_test
