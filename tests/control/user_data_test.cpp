// WebSaveUserData and WebGetUserData: result codes only, never a report.
#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Phase = Fault::Phase;

// User data lives in file 23 of the token, apart from the enrolment files 20 and 21, and needs
// neither PIN nor log type. The tables run each case in silent and message mode on a fresh Rig.
// PrimeErrorCode first leaves a known code behind, then the fault is armed and the method called;
// afterwards the result, the absence of a box, the untouched code and the closed connection are
// checked. The remaining tests fix the order of the library calls and show that re-enrolment keeps
// the block.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Leaves code 4 from an earlier call so tests can see it untouched.
void PrimeErrorCode(Rig& rig, bool messageMode) {
    // The token in slot 0 now answers at slot 6 as well, so the scan counts two and WebGetKeySn
    // fails with 4. This needs silent mode, because message mode would leave the code at 0.
    rig.lib.AlsoAt(6, 0);  // briefly two tokens
    rig.Control(false).WebGetKeySn();
    rig.lib.AlsoAt(6, -1);
    ASSERT_EQ(rig.Control().WebGetErrorCode(), 4);
    rig.Control(messageMode);
    // Without this, the priming scan would show up in the log checks of the tests.
    rig.lib.Log().clear();
}

TEST(UserDataSave, ResultCodes) {
    std::string han750, han751;
    // Each of these characters takes two bytes in GBK, so 750 make exactly 1500 bytes. The limit
    // counts bytes: 751 characters are 1502 bytes and are refused.
    for (int i = 0; i < 750; ++i) han750 += ToGbk("汉");
    han751 = han750 + ToGbk("汉");
    struct Case {
        const char* what;
        std::optional<std::string> before;  // block stored before the call
        std::string data;
        std::optional<Fault> fault;
        std::int32_t result;
        std::optional<std::string> after;  // block after the call; nullopt: no file 23
    };
    // The block is replaced by delete, create and write, so the step that fails decides what is
    // left. A failed delete keeps "old", a failed create leaves no file 23, and a failed write
    // leaves a new file of three bytes, the length of "new", without the data. Result 6 stands
    // both for a block that is too long and for a failed create; only the first keeps the old
    // block.
    const Case cases[] = {
        {"new block", std::nullopt, "hello", std::nullopt, 0, "hello"},
        {"1500 bytes", std::nullopt, std::string(1500, 'x'), std::nullopt, 0,
         std::string(1500, 'x')},
        {"750 double-byte", std::nullopt, han750, std::nullopt, 0, han750},
        {"1501 bytes", "old", std::string(1501, 'x'), std::nullopt, 6, "old"},
        {"751 double-byte", "old", han751, std::nullopt, 6, "old"},
        {"shorter replaces whole", std::string(40, 'L'), "short", std::nullopt, 0, "short"},
        {"empty clears", "old", "", std::nullopt, 0, std::nullopt},
        {"empty with nothing stored", std::nullopt, "", std::nullopt, 0, std::nullopt},
        {"up to the first zero", std::nullopt, std::string("ab\0cd", 5), std::nullopt, 0, "ab"},
        {"existence query fails", "old", "new", Fault("VZHasFileExist"), 3, "old"},
        {"delete fails", "old", "new", Fault("VZDeleteFile"), 4, "old"},
        {"create fails", "old", "new", Fault("VZCreateFile"), 6, std::nullopt},
        {"write fails", "old", "new", Fault("VZWriteFile"), 5, std::string(3, '\xEE')},
        {"odd flag counts as absent", std::nullopt, "new", Fault("VZHasFileExist").WithFlag(5), 0,
         "new"},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            Rig rig;
            FakeToken t = EnrolledToken("u", SampleKey());
            if (c.before) t.files[23] = B(*c.before);
            rig.lib.Insert(0, t);
            PrimeErrorCode(rig, messageMode);
            // Armed after the priming call, so that only the save can meet it.
            if (c.fault) rig.lib.Fail(*c.fault);

            EXPECT_EQ(rig.Control().WebSaveUserData(c.data), c.result);
            const Bytes* f = rig.lib.File(23);
            // Comparing optionals keeps a missing file apart from an empty one: saving an empty
            // string must remove file 23, not leave it with length zero.
            EXPECT_EQ(f ? std::optional<Bytes>(*f) : std::nullopt,
                      c.after ? std::optional<Bytes>(B(*c.after)) : std::nullopt);
            EXPECT_EQ(*rig.lib.File(20), B("u"));  // enrolment's files are not touched
            EXPECT_EQ(*rig.lib.File(21), SampleKey());
            EXPECT_TRUE(rig.box.shown.empty());
            EXPECT_EQ(rig.Control().WebGetErrorCode(), 4);
            EXPECT_EQ(rig.lib.OpenConnections(), 0);
            for (const auto& e : rig.lib.Log()) {
                // A search with rfind from position 0 matches only at the start, so this says that
                // no logged call is a verify.
                EXPECT_EQ(e.rfind("verify(", 0), std::string::npos);
                EXPECT_EQ(e.rfind("setlog(", 0), std::string::npos);
            }
        }
    }
}

TEST(UserDataSave, TooLongIsRefusedBeforeConnecting) {
    Rig rig;
    rig.lib.Insert(0);
    EXPECT_EQ(rig.Control().WebSaveUserData(std::string(1501, 'x')), 6);
    // The log ends with the scan: the length is checked after it, but before the connection to
    // slot 0.
    EXPECT_EQ(rig.lib.Log(), ScanEvents({0}));
}

TEST(UserDataSave, CallSequence) {
    Rig rig;
    FakeToken t;
    t.files[23] = B("old");
    rig.lib.Insert(0, t);
    EXPECT_EQ(rig.Control().WebSaveUserData("new!"), 0);
    // The create call carries the length of the new block, 4 for "new!", so the old file is
    // deleted first and not overwritten.
    const EventLog expected =
        ScanEvents({0}) + EventLog{"connect(0)=0",   "exists(23)=0:1", "delete(23)=0",
                                   "create(23,4)=0", "write(23,4)=0",  "disconnect(0)"};
    EXPECT_EQ(rig.lib.Log(), expected);
}

TEST(UserDataGet, ReturnsTheBlockOrEmpty) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::optional<Fault> fault;
        std::string result;
    };
    // A caller can't tell a failure from an empty store, since both give an empty string. The last
    // case has the size query succeed with a length close to 4 GiB, which must end the same way.
    const Case cases[] = {
        {"stored block", "hello", std::nullopt, "hello"},
        {"1500 bytes", std::string(1500, 'y'), std::nullopt, std::string(1500, 'y')},
        {"up to a zero byte", std::string("ab\0cd", 5), std::nullopt, "ab"},
        {"nothing stored", std::nullopt, std::nullopt, ""},
        {"existence query fails", "hello", Fault("VZHasFileExist"), ""},
        {"odd flag", "hello", Fault("VZHasFileExist").WithFlag(2), ""},
        {"size query fails", "hello", Fault("VZReadFile").InPhase(Phase::SizeQuery), ""},
        {"read fails", "hello", Fault("VZReadFile").InPhase(Phase::Read), ""},
        {"absurd size", "hello",
         Fault("VZReadFile").InPhase(Phase::SizeQuery).AnsweringLength(0xFFFFFFF0u), ""},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            Rig rig;
            FakeToken t;
            if (c.stored) t.files[23] = B(*c.stored);
            rig.lib.Insert(0, t);
            PrimeErrorCode(rig, messageMode);
            if (c.fault) rig.lib.Fail(*c.fault);
            EXPECT_EQ(rig.Control().WebGetUserData(), c.result);
            EXPECT_TRUE(rig.box.shown.empty());
            EXPECT_EQ(rig.Control().WebGetErrorCode(), 4);
            EXPECT_EQ(rig.lib.OpenConnections(), 0);
            // Holds for the failing cases too, so each way out closes the connection.
            EXPECT_EQ(rig.lib.Log().back(), "disconnect(0)");
        }
    }
}

TEST(UserData, RoundTripAndSurvivesReEnrolment) {
    Rig rig;
    rig.lib.Insert(0);
    ASSERT_EQ(rig.Control().WebSaveUserData("page data"), 0);
    // Enrolment answers with 48 characters, twice the 24 bytes of a key, and must leave file 23
    // alone.
    ASSERT_EQ(rig.Control().WebRegisterKey("bob", "1234", 0, "").size(), 48u);
    EXPECT_EQ(rig.Control().WebGetUserData(), "page data");
    ASSERT_EQ(rig.Control().WebSaveUserData(""), 0);
    EXPECT_EQ(rig.Control().WebGetUserData(), "");
}

}  // namespace
}  // namespace ordelin::testing
