// WebRegisterKey: the files it lays down, in which order, and every failure.
#include "tests/control/control_fixture.h"
#include "tests/support/hex.h"

namespace ordelin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Enrols with a PIN that defaults to the one these tests' tokens accept. The trailing 0 and empty
// string go to the two arguments that ReplacesBothFilesWholeAndKeepsUserData shows to have no
// effect.
std::string Register(Rig& rig, const std::string& name, const std::string& pin = "1234") {
    return rig.Control().WebRegisterKey(name, pin, 0, "");
}

TEST(Enrolment, WritesNameAndKeyAndReturnsTheKeyAsHex) {
    Rig rig;
    rig.lib.Insert(0);
    rig.platform.generateKeyBytes = FixedKeyBytes(SampleKey());
    EXPECT_EQ(Register(rig, "alice"), SAMPLE_KEY_HEX);
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
    EXPECT_TRUE(rig.box.shown.empty());
    EXPECT_EQ(*rig.lib.File(20), B("alice"));
    EXPECT_EQ(*rig.lib.File(21), SampleKey());
    // The whole log is compared, so one extra or reordered library call fails the test. The scan
    // closes slot 0 again, which is why a second connect(0) follows it. Both existence checks come
    // before the first create, and each create reserves exactly what the next write fills: 5 bytes
    // for "alice", then 24 for the key.
    const EventLog expected =
        ScanEvents({0}) + EventLog{"connect(0)=0",   "setlog(1)",       "verify(1234)=0",
                                   "exists(20)=0:0", "exists(21)=0:0",  "create(20,5)=0",
                                   "write(20,5)=0",  "create(21,24)=0", "write(21,24)=0",
                                   "disconnect(0)"};
    EXPECT_EQ(rig.lib.Log(), expected);
}

TEST(Enrolment, RealKeyBytesAreFreshHexEachTime) {
    // No fixed generator is set here, unlike in the other success tests, so the two keys are
    // expected to differ.
    Rig rig;
    rig.lib.Insert(0);
    const std::string first = Register(rig, "a");
    const std::string second = Register(rig, "a");
    for (const std::string& hex : {first, second}) {
        // A 24-byte key gives 48 hex digits. The assertion stops the test early if enrolment
        // failed and returned an empty string.
        ASSERT_EQ(hex.size(), 48u);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    }
    EXPECT_NE(first, second);
    // The second enrolment replaces the first key, so file 21 must hold the bytes of the hex
    // returned last.
    EXPECT_EQ(ordelin::testsupport::ToHex(*rig.lib.File(21)), second);
}

// Re-enrolment deletes both old files before creating either new one, and
// leaves the user data file alone. The unused arguments change nothing.
TEST(Enrolment, ReplacesBothFilesWholeAndKeepsUserData) {
    struct Unused {
        std::int32_t bJni;
        const char* srtExt;
    };
    for (const Unused& u : {Unused{0, ""}, Unused{1, "ext"}, Unused{-1, "\xC4\xE3"}}) {
        Rig rig;
        // The old name has 22 bytes and the old key 36, both longer than their replacements of 3
        // and 24. Writing over the old files without deleting them would leave a tail of old
        // bytes, which the comparisons below would catch.
        FakeToken t = EnrolledToken("a much longer old name", Bytes(36, 0x77));
        t.files[23] = B("page data");
        rig.lib.Insert(0, t);
        rig.platform.generateKeyBytes = FixedKeyBytes(SampleKey());
        EXPECT_EQ(rig.Control().WebRegisterKey("bob", "1234", u.bJni, u.srtExt), SAMPLE_KEY_HEX);
        EXPECT_EQ(*rig.lib.File(20), B("bob"));
        EXPECT_EQ(*rig.lib.File(21), SampleKey());
        EXPECT_EQ(*rig.lib.File(23), B("page data"));
        const EventLog& log = rig.lib.Log();
        // Skips the 8 scan events (two for slot 0, one for each of the six empty slots) and then
        // connect, setlog and verify. The tail therefore starts at entry 11, the first existence
        // check.
        const EventLog tail(log.begin() + static_cast<long>(ScanEvents({0}).size()) + 3, log.end());
        EXPECT_EQ(tail, (EventLog{"exists(20)=0:1", "delete(20)=0", "exists(21)=0:1",
                                  "delete(21)=0", "create(20,3)=0", "write(20,3)=0",
                                  "create(21,24)=0", "write(21,24)=0", "disconnect(0)"}));
    }
}

// Bytes, not characters, up to the first zero byte; the limit is 256.
TEST(Enrolment, NameLengthInBytes) {
    const std::string han = ToGbk("汉");
    // The byte counts below rest on this: 128 characters make exactly 256 bytes, and 129 make 258,
    // two over the limit.
    ASSERT_EQ(han.size(), 2u);
    std::string han128, han129;
    for (int i = 0; i < 128; ++i) han128 += han;
    han129 = han128 + han;
    struct Case {
        std::string name;
        bool accepted;
        std::string stored;
    };
    // The strings with a zero byte are built with explicit lengths, since a plain literal would
    // end at the zero. The last name has 261 bytes in all but only 256 before the zero, so it must
    // be accepted. The empty name is accepted too and stores an empty file.
    const Case cases[] = {
        {std::string(256, 'n'), true, std::string(256, 'n')},
        {std::string(257, 'n'), false, ""},
        {han128, true, han128},
        {han129, false, ""},
        {"", true, ""},
        {std::string("ab\0cd", 5), true, "ab"},
        {std::string(256, 'n') + std::string(1, '\0') + "tail", true, std::string(256, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        Rig rig;
        // Starting from an enrolled token lets the refused cases prove that the old name survives.
        rig.lib.Insert(0, EnrolledToken("old", SampleKey()));
        rig.Control(false);
        const std::string result = Register(rig, c.name);
        if (c.accepted) {
            EXPECT_EQ(result.size(), 48u);
            EXPECT_EQ(*rig.lib.File(20), B(c.stored));
        } else {
            EXPECT_EQ(result, "");
            EXPECT_EQ(rig.Control().WebGetErrorCode(), 5);
            EXPECT_EQ(rig.lib.FileChanges(), 0);  // an enrolled token stays enrolled
            EXPECT_EQ(*rig.lib.File(20), B("old"));
        }
    }
}

// Refusals that must leave the token's files untouched, in both modes.
TEST(Enrolment, RefusalsBeforeAnyFileIsTouched) {
    struct Case {
        const char* what;
        std::string name;
        std::string pin;
        std::function<std::uint32_t(std::uint8_t*)> keyBytes;  // empty: SampleKey()
        ExpectedReport report;
    };
    // Answers 16 to the size question, yet fills and counts a whole 24-byte key.
    auto sixteenOnAsking = [](std::uint8_t* out) -> std::uint32_t {
        // The refusal has to come from this first answer. Code that looked only at the count
        // returned by the filling call would see a proper 24 and go on to enrol.
        if (!out) return 16;
        std::fill(out, out + 24, std::uint8_t{0x11});
        return 24;
    };
    const Case cases[] = {
        {"name too long", std::string(257, 'x'), "1234", {}, {5, "用户名长度太长", false}},
        // The PIN is checked first: a wrong PIN wins over a name that is too long.
        {"wrong PIN, long name",
         std::string(257, 'x'),
         "0000",
         {},
         {3, "输入钥匙盘密码错误", true}},
        {"no key bytes", "alice", "1234", FailingKeyBytes(), {13, "出现未知错误！", false}},
        {"generator of 16 bytes",
         "alice",
         "1234",
         FixedKeyBytes(Bytes(16, 0x22)),
         {13, "出现未知错误！", false}},
        {"generator answering 16 when asked",
         "alice",
         "1234",
         sixteenOnAsking,
         {13, "出现未知错误！", false}},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            // A new rig for each mode keeps the error code, log and token of one run out of the
            // next.
            Rig rig;
            rig.lib.Insert(0, EnrolledToken("old", SampleKey()));
            // An empty std::function tests as false, so cases that don't concern the generator get
            // a working one and can fail only for their own reason.
            rig.platform.generateKeyBytes = c.keyBytes ? c.keyBytes : FixedKeyBytes(SampleKey());
            rig.Control(messageMode);
            EXPECT_EQ(Register(rig, c.name, c.pin), "");
            ExpectReported(rig, messageMode, c.report);
            EXPECT_EQ(rig.lib.FileChanges(), 0);
            // rfind with position 0 matches only at the start of the text, so this is a prefix
            // test. With no existence check in the log, the key bytes must have been obtained and
            // checked before the first file call.
            for (const auto& e : rig.lib.Log()) EXPECT_EQ(e.rfind("exists(", 0), std::string::npos);
            EXPECT_EQ(*rig.lib.File(20), B("old"));
            EXPECT_EQ(*rig.lib.File(21), SampleKey());
        }
    }
}

// Each failing step, on a token enrolled before: its code and text, the report
// made while still connected, and the half-enrolled state it leaves.
TEST(Enrolment, EachFailingStep) {
    const Bytes oldKey(24, 0x42);
    // A create that succeeds before a failed write leaves the file at full size but filled with
    // UNWRITTEN_BYTE: 3 bytes for "new", 24 for the key.
    const Bytes unwritten3(3, UNWRITTEN_BYTE);
    const Bytes unwritten24(24, UNWRITTEN_BYTE);
    struct Case {
        Fault fault;
        ExpectedReport report;
        std::optional<Bytes> file20, file21;  // nullopt: absent
    };
    // Rows follow the order of the calls, so the expected files show how far the run got. For
    // example, when the check of file 21 fails, file 20 is already deleted while the old key is
    // still there. From the failed create of file 20 onwards both old files are gone. A failed
    // create reports 8 for file 20 but 9 for file 21.
    const Case cases[] = {
        {Fault("VZHasFileExist").OnFile(20), {6, "检测私钥文件失败", false}, B("old"), oldKey},
        {Fault("VZDeleteFile").OnFile(20), {7, "删除私钥文件信息失败", false}, B("old"), oldKey},
        {Fault("VZHasFileExist").OnFile(21), {6, "检测私钥文件失败", false}, std::nullopt, oldKey},
        {Fault("VZDeleteFile").OnFile(21),
         {7, "删除私钥文件信息失败", false},
         std::nullopt,
         oldKey},
        {Fault("VZCreateFile").OnFile(20),
         {8, "写入私钥文件信息失败", false},
         std::nullopt,
         std::nullopt},
        {Fault("VZWriteFile").OnFile(20),
         {8, "写入私钥文件信息失败", false},
         unwritten3,
         std::nullopt},
        {Fault("VZCreateFile").OnFile(21),
         {9, "创建私钥文件信息失败", false},
         B("new"),
         std::nullopt},
        {Fault("VZWriteFile").OnFile(21),
         {8, "写入私钥文件信息失败", false},
         B("new"),
         unwritten24},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(c.fault.entry + "(" + std::to_string(c.fault.file) + ")" +
                         (messageMode ? " / message" : " / silent"));
            Rig rig;
            FakeToken t = EnrolledToken("old", oldKey);
            t.files[23] = B("kept");
            rig.lib.Insert(0, t);
            // The fault must be in place before Register, which runs the whole sequence in one
            // call.
            rig.lib.Fail(c.fault);
            rig.Control(messageMode);
            EXPECT_EQ(Register(rig, "new"), "");
            ExpectReported(rig, messageMode, c.report);
            const Bytes* f20 = rig.lib.File(20);
            const Bytes* f21 = rig.lib.File(21);
            // Turning the pointer into an optional lets one comparison cover both absence and
            // content, and a missing file is never dereferenced.
            EXPECT_EQ(f20 ? std::optional<Bytes>(*f20) : std::nullopt, c.file20);
            EXPECT_EQ(f21 ? std::optional<Bytes>(*f21) : std::nullopt, c.file21);
            EXPECT_EQ(*rig.lib.File(23), B("kept"));
        }
    }
}

// A flag that is neither answer counts as an absent file: nothing is deleted.
TEST(Enrolment, OddExistenceFlagMeansAbsent) {
    Rig rig;
    rig.lib.Insert(0);
    // The call itself succeeds and only the flag is odd. The token starts without files, so the
    // creates that follow can succeed; the fake refuses to create a file that is already there.
    rig.lib.Fail(Fault("VZHasFileExist").WithFlag(7));
    EXPECT_EQ(Register(rig, "abc").size(), 48u);
    for (const auto& e : rig.lib.Log()) EXPECT_EQ(e.rfind("delete(", 0), std::string::npos);
    EXPECT_EQ(*rig.lib.File(20), B("abc"));
}

}  // namespace
}  // namespace ordelin::testing
