// PIN verification and change, data encryption, user name and serial number.
#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Phase = Fault::Phase;

// Runs the control's PIN, encryption, user name and serial methods against a scripted token and
// checks the return value, the error code and, for many paths, the exact order of library calls.
// The successful calls whose full log is compared start with a slot scan and then connect to slot
// 0 a second time, so their expected logs are SCAN plus the method's own entries. The failure
// tables script a fault or remove a file, then run in silent and in message mode with a fresh rig
// for each run. File 20 holds the user name and file 21 the key data.
const EventLog SCAN = ScanEvents({0});

// ---- PIN verification and change -------------------------------------------------

TEST(PinOperations, VerifyAsksTheTokenOnlyAndPassesEveryPinThrough) {
    // The empty PIN and the non-ASCII one must reach the token byte for byte: the control may
    // neither refuse a PIN itself nor convert its encoding. The verify entry in the log shows what
    // arrived.
    for (const std::string pin : {"1234", "", "wrong", "\xC3\xDC\xC2\xEB"}) {
        SCOPED_TRACE(pin);
        Rig rig;
        rig.lib.Insert(0);
        rig.Control(false);
        const bool right = pin == "1234";
        EXPECT_EQ(rig.Control().WebVerifyPin(pin), right ? 0 : 1);
        EXPECT_EQ(rig.Control().WebGetErrorCode(), right ? 0 : 3);
        // There is no setlog entry and no file query here, unlike in the encryption and user name
        // logs below. The disconnect follows a refused PIN as well as an accepted one.
        const EventLog expected =
            SCAN +
            EventLog{"connect(0)=0", "verify(" + pin + ")=" + (right ? "0" : "1"), "disconnect(0)"};
        EXPECT_EQ(rig.lib.Log(), expected);
    }
}

TEST(PinOperations, ChangeHandsBothPinsToTheToken) {
    Rig rig;
    rig.lib.Insert(0);
    EXPECT_EQ(rig.Control().WebChangeUserPin("1234", "5678"), 0);
    // Compared before the two verifications below, since those append their own entries to the
    // same log.
    const EventLog expected =
        SCAN + EventLog{"connect(0)=0", "change(1234,5678)=0", "disconnect(0)"};
    EXPECT_EQ(rig.lib.Log(), expected);  // no PIN check, no log type
    // Shows that the token really took the new PIN: 5678 is accepted and the old 1234 is now
    // refused with 1.
    EXPECT_EQ(rig.Control().WebVerifyPin("5678"), 0);
    EXPECT_EQ(rig.Control().WebVerifyPin("1234"), 1);
}

// A refused change returns 1 just as a refused verification does, so only the code, 14 against 3,
// tells the two apart. No fault is scripted: the token holds 1234 and refuses 0000 by itself.
TEST(PinOperations, RefusedChangeIsCode14NotAWrongPin) {
    for (bool messageMode : {false, true}) {
        Rig rig;
        rig.lib.Insert(0);
        rig.Control(messageMode);
        EXPECT_EQ(rig.Control().WebChangeUserPin("0000", "5678"), 1);
        ExpectReported(rig, messageMode, {14, "修改电子钥匙盘PIN码失败", true});
        EXPECT_EQ(rig.lib.Token().pin, "1234");
    }
}

// ---- Web3DesCrypt ------------------------------------------------------------------

// Triple DES under 0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123, from an
// independent implementation.
Bytes ReferenceKey() {
    // 24 bytes, eight for each of K1, K2 and K3; the line break falls inside K2. The three keys
    // differ, so mixing up their order or using one twice would change the cipher text.
    return {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
            0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
}

// Encrypts on a token enrolled with the given key data and returns the hex text. Pass a rig to
// look at its log or error code afterwards; without one, a rig is built here and gone on return.
// It is built only when needed because constructing a fake library makes it the active one, which
// would take the calls away from the caller's rig.
std::string Encrypt(const Bytes& keyData, const std::string& data, Rig* out = nullptr) {
    std::optional<Rig> local;  // only when the caller has none: one active fake at a time
    Rig& rig = out ? *out : local.emplace();
    rig.lib.Insert(0, EnrolledToken("u", keyData));
    rig.Control(false);
    return rig.Control().Web3DesCrypt(data, "1234");
}

TEST(DataEncryption, MatchesStandardTripleDesAndReadsTheKeyOnce) {
    Rig rig;
    EXPECT_EQ(Encrypt(ReferenceKey(), "abcd", &rig), "08C2CE7592D915C7");
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
    // The key file is opened by two VZReadFile calls: one without a buffer to learn the size, 24,
    // and one that reads that many bytes. Only the second yields the key, and it comes after the
    // PIN was accepted and file 21 was reported present with flag 1.
    const EventLog expected =
        SCAN + EventLog{"connect(0)=0",    "setlog(1)",     "verify(1234)=0", "exists(21)=0:1",
                        "read(21,null)=0", "read(21,24)=0", "disconnect(0)"};
    EXPECT_EQ(rig.lib.Log(), expected);
    // The checks on the outer rig are finished by now, which matters because this call builds a
    // rig of its own, and a new control rewrites the process-wide library binding. The 19 bytes of
    // text are padded to 24, giving 48 hex digits.
    EXPECT_EQ(Encrypt(ReferenceKey(), "The quick brown fox"),
              "1CCF23869D09333ECCE21C8112256FE6D04563F2734B1160");
    // Bytes up to the first zero only.
    EXPECT_EQ(Encrypt(ReferenceKey(), std::string("abcd\0efgh", 9)), "08C2CE7592D915C7");
}

// Padding is added even to a full block: n bytes become (n / 8 + 1) * 8, and each byte gives two
// hex digits. So 4 bytes give 8 and 16 digits, 8 bytes give 16 and 32 digits, and 1500 bytes give
// 1504 and 3008 digits.
TEST(DataEncryption, ResultLengthFollowsThePadding) {
    const std::string han2 = ToGbk("汉字");
    const std::pair<std::string, std::size_t> cases[] = {{"abcd", 16},
                                                         {"abcdefgh", 32},
                                                         {"abcdefghi", 32},
                                                         {han2, 16},
                                                         {std::string(1500, 'x'), 3008}};
    for (const auto& [data, hexLength] : cases) {
        const std::string out = Encrypt(SampleKey(), data);
        EXPECT_EQ(out.size(), hexLength) << data.size();
        EXPECT_EQ(out.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    EXPECT_EQ(Encrypt(SampleKey(), "same"), Encrypt(SampleKey(), "same"));  // ECB, no IV
}

// Key data files of other lengths: the engine's rule decides the keys.
TEST(DataEncryption, KeyDataOfOtherLengths) {
    // The expected values here come from the same engine under an equivalent 24-byte key. They
    // mean something because MatchesStandardTripleDesAndReadsTheKeyOnce pins that form to fixed
    // cipher texts.
    const Bytes k = ReferenceKey();
    const Bytes k1(k.begin(), k.begin() + 8), k2(k.begin() + 8, k.begin() + 16);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Nine bytes pad to two blocks, so the comparisons cover more than the first block.
    const std::string text = "challenge";
    // 36 bytes: 12 skipped, then the key.
    EXPECT_EQ(Encrypt(cat({Bytes(12, 0x5A), k}), text), Encrypt(k, text));
    // 16 bytes: two-key triple DES, K3 = K1.
    EXPECT_EQ(Encrypt(cat({k1, k2}), text), Encrypt(cat({k1, k2, k1}), text));
    // 8 bytes: single DES, the same as three equal keys.
    EXPECT_EQ(Encrypt(k1, text), Encrypt(cat({k1, k1, k1}), text));
    // Bytes beyond the third key are ignored.
    EXPECT_EQ(Encrypt(cat({k, Bytes(5, 0x99)}), text), Encrypt(k, text));
}

TEST(DataEncryption, EachFailure) {
    struct Case {
        const char* what;
        Bytes keyData;  // empty with noKeyFile: file 21 absent
        bool noKeyFile;
        std::string data;
        std::optional<Fault> fault;
        ExpectedReport report;
    };
    // Flag 2 and a failed size query count as a key without a user, code 11, just like an absent
    // file; only the failed read into a buffer is code 10. WebGetUserName answers 13 to the first
    // two, so the tables must not be merged. The short inputs sit just below what works elsewhere
    // in these tests: 3 bytes of text against 4, and 7 bytes of key data against 8.
    const Case cases[] = {
        {"existence query fails",
         SampleKey(),
         false,
         "abcd",
         Fault("VZHasFileExist").OnFile(21),
         {6, "检测私钥文件失败", false}},
        {"no key file", {}, true, "abcd", std::nullopt, {11, "该KEY没有注册用户名", false}},
        {"odd flag",
         SampleKey(),
         false,
         "abcd",
         Fault("VZHasFileExist").WithFlag(2),
         {11, "该KEY没有注册用户名", false}},
        {"size query fails",
         SampleKey(),
         false,
         "abcd",
         Fault("VZReadFile").OnFile(21).InPhase(Phase::SizeQuery),
         {11, "该KEY没有注册用户名", false}},
        {"read fails",
         SampleKey(),
         false,
         "abcd",
         Fault("VZReadFile").OnFile(21).InPhase(Phase::Read),
         {10, "读取私钥文件出错", true}},
        {"text of 3 bytes", SampleKey(), false, "abc", std::nullopt, {12, "加密数据失败", true}},
        {"empty text", SampleKey(), false, "", std::nullopt, {12, "加密数据失败", true}},
        {"key data of 7 bytes",
         Bytes(7, 1),
         false,
         "abcd",
         std::nullopt,
         {12, "加密数据失败", true}},
        {"empty key data file", Bytes(), false, "abcd", std::nullopt, {12, "加密数据失败", true}},
        // A size no token can hold: refused, never allocated.
        {"absurd key file size",
         SampleKey(),
         false,
         "abcd",
         Fault("VZReadFile").OnFile(21).InPhase(Phase::SizeQuery).AnsweringLength(0xFFFFFFF0u),
         {13, "出现未知错误！", true}},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            Rig rig;
            FakeToken t = EnrolledToken("u", c.keyData);
            // Empty key data still leaves a file 21 on the token, so absence has to be made by
            // erasing it. The two cases end differently: 11 for no file, 12 for an empty one.
            if (c.noKeyFile) t.files.erase(21);
            rig.lib.Insert(0, t);
            if (c.fault) rig.lib.Fail(*c.fault);
            rig.Control(messageMode);
            EXPECT_EQ(rig.Control().Web3DesCrypt(c.data, "1234"), "");
            ExpectReported(rig, messageMode, c.report);
        }
    }
}

TEST(DataEncryption, WrongPinReadsNoFile) {
    Rig rig;
    rig.lib.Insert(0, EnrolledToken("u", SampleKey()));
    rig.Control(false);
    EXPECT_EQ(rig.Control().Web3DesCrypt("abcd", "0000"), "");
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 3);
    // The connection must be closed on this early exit too.
    EXPECT_EQ(rig.lib.Log().back(), "disconnect(0)");
    for (const auto& e : rig.lib.Log()) {
        // rfind with position 0 can match only at the start of the entry, so this is a prefix
        // test.
        EXPECT_EQ(e.rfind("read(", 0), std::string::npos);
        EXPECT_EQ(e.rfind("exists(", 0), std::string::npos);
    }
}

// A read that claims more bytes than the file's size: the key is the file's
// bytes only (a longer length would take bytes past the buffer as key).
TEST(DataEncryption, ReadLengthIsCappedAtTheFileSize) {
    // The file has 24 bytes. 25 is one too many, and 36 is the length at which the engine skips 12
    // bytes, so believing it would move the key to the wrong place and change the result.
    for (std::uint32_t claimed : {25u, 36u, 48u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claimed);
        Rig rig;
        rig.lib.Insert(0, EnrolledToken("u", ReferenceKey()));
        // Limited to the read phase so that the size query still answers 24 and the buffer gets
        // its true size. The fake copies the real bytes first and only then reports the false
        // length.
        rig.lib.Fail(Fault("VZReadFile").OnFile(21).InPhase(Phase::Read).AnsweringLength(claimed));
        rig.Control(false);
        EXPECT_EQ(rig.Control().Web3DesCrypt("abcd", "1234"), "08C2CE7592D915C7");
        EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
    }
}

// ---- WebGetUserName ------------------------------------------------------------------

TEST(UserName, ReturnsTheFileUpToItsFirstZeroByte) {
    // 128 characters of two GBK bytes each make a name of 256 bytes, which must come back uncut.
    std::string han128;
    for (int i = 0; i < 128; ++i) han128 += ToGbk("汉");
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"}, {han128, han128}, {std::string("ab\0c", 4), "ab"}, {"", ""}};
    for (const auto& [stored, expected] : cases) {
        for (bool messageMode : {false, true}) {
            Rig rig;
            rig.lib.Insert(0, EnrolledToken(stored, SampleKey()));
            rig.Control(messageMode);
            EXPECT_EQ(rig.Control().WebGetUserName("1234"), expected);
            // An empty name is a valid answer, so code 0 is what separates it from a failure,
            // which also returns an empty string.
            EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
            EXPECT_TRUE(rig.box.shown.empty());
            // The read asks for the stored size, not the returned one: "ab\0c" logs read(20,4)
            // although only "ab" comes back. An empty file is still read, with length 0.
            const EventLog want =
                SCAN +
                EventLog{"connect(0)=0",    "setlog(1)",
                         "verify(1234)=0",  "exists(20)=0:1",
                         "read(20,null)=0", "read(20," + std::to_string(stored.size()) + ")=0",
                         "disconnect(0)"};
            EXPECT_EQ(rig.lib.Log(), want);
        }
    }
}

TEST(UserName, EachFailure) {
    struct Case {
        const char* what;
        bool noNameFile;
        std::optional<Fault> fault;
        ExpectedReport report;
    };
    // Only flag 0 means that there is no name, code 11. Flags 2 and 7 and a failed size query are
    // code 13 here, while a failed read is code 10 as in Web3DesCrypt.
    const Case cases[] = {
        {"existence query fails",
         false,
         Fault("VZHasFileExist").OnFile(20),
         {6, "检测私钥文件失败", false}},
        {"no name file", true, std::nullopt, {11, "该KEY没有注册用户名", false}},
        {"read fails",
         false,
         Fault("VZReadFile").OnFile(20).InPhase(Phase::Read),
         {10, "读取私钥文件出错", true}},
        {"flag left at 2",
         false,
         Fault("VZHasFileExist").WithFlag(2),
         {13, "出现未知错误！", true}},
        {"flag 7", false, Fault("VZHasFileExist").WithFlag(7), {13, "出现未知错误！", true}},
        {"size query fails",
         false,
         Fault("VZReadFile").OnFile(20).InPhase(Phase::SizeQuery),
         {13, "出现未知错误！", true}},
        // Success without a flag: the preset 2 stays, which is neither answer.
        {"flag left unwritten",
         false,
         Fault("VZHasFileExist").OnFile(20).LeavingFlagUnwritten(),
         {13, "出现未知错误！", true}},
        {"absurd size",
         false,
         Fault("VZReadFile").OnFile(20).InPhase(Phase::SizeQuery).AnsweringLength(0xFFFFFFF0u),
         {13, "出现未知错误！", true}},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            Rig rig;
            FakeToken t = EnrolledToken("abc", SampleKey());
            if (c.noNameFile) t.files.erase(20);
            rig.lib.Insert(0, t);
            if (c.fault) rig.lib.Fail(*c.fault);
            rig.Control(messageMode);
            EXPECT_EQ(rig.Control().WebGetUserName("1234"), "");
            ExpectReported(rig, messageMode, c.report);
        }
    }
}

// ---- WebGetKeySn ----------------------------------------------------------------------

TEST(KeySerial, ReturnedAsTheLibraryGivesItUpToAZeroByte) {
    // The leading space, the mixed case and the non-ASCII bytes must survive unchanged. The
    // explicit length 5 keeps the zero byte and what follows it in the stored serial; a plain
    // literal would end at "AB".
    const std::pair<std::string, std::string> cases[] = {{"SN-0001", "SN-0001"},
                                                         {" 0a1B \xB1\xE0", " 0a1B \xB1\xE0"},
                                                         {std::string("AB\0CD", 5), "AB"},
                                                         {"", ""}};
    for (const auto& [serial, expected] : cases) {
        Rig rig;
        FakeToken t;
        t.serial = serial;
        rig.lib.Insert(0, t);
        EXPECT_EQ(rig.Control().WebGetKeySn(), expected);
        EXPECT_TRUE(rig.box.shown.empty());
        // The serial is read without a PIN: no verify entry appears. The first call asks for the
        // length and the second passes a buffer of that length, counted with any zero byte inside.
        const EventLog want =
            SCAN + EventLog{"connect(0)=0", "serial(null)=0",
                            "serial(" + std::to_string(serial.size()) + ")=0", "disconnect(0)"};
        EXPECT_EQ(rig.lib.Log(), want);
    }
}

// Both a failed length query and a failed read are reported as code 15, in a
// box without an owner window, after the disconnect.
TEST(KeySerial, FailuresAreCode15InAnOwnerlessBox) {
    for (Phase phase : {Phase::SizeQuery, Phase::Read}) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(phase == Phase::Read ? "read" : "length query") +
                         (messageMode ? " / message" : " / silent"));
            Rig rig;
            rig.lib.Insert(0);
            // The phase decides which of the two VZGetSerial calls breaks; with Read, the length
            // query before it still succeeds.
            rig.lib.Fail(Fault("VZGetSerial").InPhase(phase));
            rig.Control(messageMode);
            EXPECT_EQ(rig.Control().WebGetKeySn(), "");
            ExpectReported(rig, messageMode, {15, "获取KEY序列号失败", true, false});
        }
    }
}

// A serial length no token can have: code 13 in the method's own form (after
// the disconnect, no owner window), and no read.
TEST(KeySerial, AbsurdLengthIsCode13) {
    for (bool messageMode : {false, true}) {
        SCOPED_TRACE(messageMode ? "message" : "silent");
        Rig rig;
        rig.lib.Insert(0);
        // The query itself succeeds and only its length is absurd, which is why the result is code
        // 13 and not the 15 of a failed query.
        rig.lib.Fail(Fault("VZGetSerial").InPhase(Phase::SizeQuery).AnsweringLength(0xFFFFFFF0u));
        rig.Control(messageMode);
        EXPECT_EQ(rig.Control().WebGetKeySn(), "");
        ExpectReported(rig, messageMode, {13, "出现未知错误！", true, false});
        // A read with the claimed length would have left this entry in the log; -1 means that it
        // is not there.
        EXPECT_EQ(FirstIndex(rig.lib.Log(), "serial(" + std::to_string(0xFFFFFFF0u) + ")=0"), -1);
    }
}

}  // namespace
}  // namespace ordelin::testing
