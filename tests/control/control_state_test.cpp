// The control's own state: message mode, the last error code, construction.
#include <sstream>

#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

using StateTest = ControlTest;

// No token is inserted and no mode is set, so the failing call shows what a new control does by
// default: one box, and the code stays 0.
TEST_F(StateTest, NewControlReportsByBoxAndHasNoError) {
    EXPECT_EQ(Control().WebGetErrorCode(), 0);
    EXPECT_EQ(Control().WebVerifyPin("1234"), 1);  // no token
    ASSERT_EQ(m_box.shown.size(), 1u);
    EXPECT_EQ(FromGbk(m_box.shown[0].text), "未检测到电子钥匙盘_2");
    EXPECT_EQ(FromGbk(m_box.shown[0].caption), "Tovaris登录控件");
    EXPECT_TRUE(m_box.shown[0].ownedByControl);
    EXPECT_EQ(Control().WebGetErrorCode(), 0);
}

TEST_F(StateTest, ShowInternalMsgKeepsTheLow16Bits) {
    struct Case {
        std::int32_t arg;
        bool messageMode;
    };
    // Only the low half of the argument counts: 0x10000 has low bits 0 and turns boxes off,
    // 0x10001 leaves 1 and turns them on, and -1 leaves 0xFFFF, which is on too.
    const Case cases[] = {{0, false},
                          {1, true},
                          {-1, true},
                          {0x10000, false},
                          {0x10001, true},
                          {0x8000, true},
                          {static_cast<std::int32_t>(0xFFFF0000u), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        // One box object serves all the cases, so it is emptied for the exact count below.
        m_box.shown.clear();
        Control().WebShowInternalMsg(c.arg);
        EXPECT_EQ(Control().WebGetKeySn(), "");  // no token: code 1
        EXPECT_EQ(m_box.shown.size(), c.messageMode ? 1u : 0u);
        // The failure is reported in one place only: by a box with the code at 0, or by the code
        // with no box.
        EXPECT_EQ(Control().WebGetErrorCode(), c.messageMode ? 0 : 1);
    }
}

TEST_F(StateTest, ModeBelongsToOneControl) {
    Silent();
    // The second control shares the platform, and so the box, with the first, but starts in its
    // own default mode although the first is silent.
    COrdelinCtrl second(m_platform);
    EXPECT_EQ(second.WebGetKeySn(), "");
    EXPECT_EQ(m_box.shown.size(), 1u);
    EXPECT_EQ(second.WebGetErrorCode(), 0);
    EXPECT_EQ(Control().WebGetKeySn(), "");
    // Still one box, the second control's: the silent first control adds none and keeps its code 1
    // to itself.
    EXPECT_EQ(m_box.shown.size(), 1u);
    EXPECT_EQ(Control().WebGetErrorCode(), 1);
}

TEST_F(StateTest, OnlyTheSixResettingMethodsTouchTheCode) {
    m_lib.Insert(0);
    Silent();
    ASSERT_EQ(Control().WebVerifyPin("wrong"), 1);
    // The wrong PIN leaves a code other than 0. Without it the checks below could not tell a code
    // left alone from one that was cleared.
    ASSERT_EQ(Control().WebGetErrorCode(), 3);

    // Whatever their outcome, these leave the code alone.
    Call("WebKeyExist");
    Call("WebSaveUserData", {std::string(1501, 'x')});
    Call("WebSaveUserData", {std::string("kept")});
    Call("WebGetUserData");
    Call("WebHashData", {std::string("abc")});
    Call("WebShowInternalMsg", {0});
    Call("WebGet_IDEID");
    Call("WebGet_CPUID");
    Call("AboutBox");
    EXPECT_EQ(Control().WebGetErrorCode(), 3);
    EXPECT_EQ(Control().WebGetErrorCode(), 3);  // reading does not clear

    // Each of the six clears it on entry: in message mode a failure then leaves 0.
    const std::pair<const char*, std::vector<Value>> resetting[] = {
        {"WebRegisterKey", {std::string("n"), std::string("wrong"), 0, std::string()}},
        {"WebVerifyPin", {std::string("wrong")}},
        {"Web3DesCrypt", {std::string("data"), std::string("wrong")}},
        {"WebGetUserName", {std::string("wrong")}},
        {"WebGetKeySn", {}},
        {"WebChangeUserPin", {std::string("wrong"), std::string("x")}},
    };
    // The other five fail through their wrong PIN. WebGetKeySn takes none, so it needs a scripted
    // fault; the fault stays in force for the whole loop.
    m_lib.Fail(Fault("VZGetSerial"));  // so WebGetKeySn fails too
    for (const auto& [method, args] : resetting) {
        SCOPED_TRACE(method);
        Silent();
        Control().WebVerifyPin("wrong");
        ASSERT_EQ(Control().WebGetErrorCode(), 3);
        // The code is set to 3 in silent mode and the mode is switched before the call. A failure
        // reported by box stores no code, so a 0 afterwards can only come from the clearing on
        // entry.
        Control().WebShowInternalMsg(1);
        const std::size_t boxes = m_box.shown.size();
        Call(method, args);
        // The extra box proves that the call really failed; a success would also leave 0 and say
        // nothing about the entry.
        EXPECT_EQ(m_box.shown.size(), boxes + 1);
        EXPECT_EQ(Control().WebGetErrorCode(), 0);
    }
}

TEST_F(StateTest, SuccessAfterFailureLeavesZero) {
    m_lib.Insert(0);
    m_lib.Insert(1);
    Silent();
    EXPECT_EQ(Control().WebVerifyPin("1234"), 1);
    // With two tokens present the call ends in code 4, which gives the following success something
    // to clear.
    EXPECT_EQ(Control().WebGetErrorCode(), 4);
    m_lib.AlsoAt(1, -1);  // the second token is pulled
    EXPECT_EQ(Control().WebGetKeySn(), "SN-0001");
    EXPECT_EQ(Control().WebGetErrorCode(), 0);
}

TEST_F(StateTest, HashDataReturnsEmptyAndShowsNothing) {
    m_lib.Insert(0);
    for (const char* arg : {"", "abc", "\xC4\xE3\xBA\xC3"}) {
        EXPECT_EQ(Control().WebHashData(arg), "");
        // Each argument is tried in both modes, first with boxes and then silent; the mode is set
        // back at the end of each round for the next argument.
        Silent();
        EXPECT_EQ(Control().WebHashData(arg), "");
        Control().WebShowInternalMsg(1);
    }
    EXPECT_TRUE(m_box.shown.empty());
    EXPECT_TRUE(m_lib.Log().empty());  // the token is not touched
}

TEST_F(StateTest, SecurityStepRunsBeforeTheLibraryLoad) {
    // Starts at -1, so a step that never ran is not mistaken for one that ran with 0 opens.
    int opensAtSecurity = -1;
    m_platform.initializeSecurity = [&] {
        opensAtSecurity = m_lib.opens;
        // This is a failing HRESULT, as its top bit is set, yet the library must still be loaded
        // once and no box shown.
        return static_cast<std::int32_t>(0x80010119u);  // already set: construction goes on
    };
    Create();
    EXPECT_EQ(opensAtSecurity, 0);
    EXPECT_EQ(m_lib.opens, 1);
    EXPECT_TRUE(m_box.shown.empty());
}

TEST_F(StateTest, AboutBoxAndMachineIdsGoThroughTheirSeams) {
    EXPECT_NO_THROW(Control().AboutBox());  // no seam: nothing happens
    int shown = 0;
    m_platform.showAboutBox = [&] { ++shown; };
    // Builds a new control once the hook is set, so the test does not depend on when a control
    // reads its platform.
    Create().AboutBox();
    EXPECT_EQ(shown, 1);
    // No management service: empty identifiers, nothing printed anywhere.
    std::ostringstream diag;
    m_platform.diagnostics = &diag;
    Create();
    EXPECT_EQ(Control().WebGet_IDEID(), "");
    EXPECT_EQ(Control().WebGet_CPUID(), "");
    EXPECT_TRUE(diag.str().empty());
    EXPECT_TRUE(m_box.shown.empty());
}

// A management service that raises from its first step.
class ThrowingManagement final : public machineid::IManagementPlatform {
public:
    // An int is no std::exception, so a handler for that type alone would let it through.
    HResult CreateLocator(std::unique_ptr<machineid::IWmiLocator>&) override { throw 7; }
    std::u16string AnsiToWide(const std::string&) const override { throw 7; }
    std::string WideToAnsi(const std::u16string&) const override { throw 7; }
};

// Whatever a library call raises, even something that is no std::exception,
// ends the call with the method's failure result: code 13 once for a method
// that reports, nothing for one that never reports.
TEST(Containment, NothingLeavesAScriptableMethod) {
    struct Case {
        const char* method;
        std::vector<Value> args;
        // The library entry that is made to raise; it has to be one the method really calls with
        // the token below.
        const char* raisingEntry;
        Value failure;
        // False for the methods that return their failure result without a box and without setting
        // a code.
        bool reports;
    };
    const std::string pin = "1234";
    const Case cases[] = {
        {"WebRegisterKey",
         {std::string("n"), pin, 0, std::string()},
         "VZHasFileExist",
         std::string(),
         true},
        {"WebVerifyPin", {pin}, "VZVerifyUserPin", std::int32_t{1}, true},
        {"Web3DesCrypt", {std::string("data"), pin}, "VZReadFile", std::string(), true},
        {"WebGetUserName", {pin}, "VZHasFileExist", std::string(), true},
        {"WebGetKeySn", {}, "VZGetSerial", std::string(), true},
        {"WebChangeUserPin", {pin, std::string("5678")}, "VZChangeUserPin", std::int32_t{1}, true},
        {"WebSaveUserData", {std::string("data")}, "VZHasFileExist", std::int32_t{-1}, false},
        {"WebGetUserData", {}, "VZHasFileExist", std::string(), false},
        {"WebKeyExist", {}, "VZConnectDev", std::int32_t{-1}, false},
    };
    // Nine methods, two kinds of exception and two modes give 36 runs, each on a new Rig, so no
    // fault, box or code carries over.
    for (const Case& c : cases) {
        for (bool foreign : {false, true}) {
            for (bool messageMode : {false, true}) {
                SCOPED_TRACE(std::string(c.method) + (foreign ? " / foreign" : " / std") +
                             (messageMode ? " / message" : " / silent"));
                Rig rig;
                // The token already holds a name and a key, so that methods which read them get as
                // far as the entry that raises.
                rig.lib.Insert(0, EnrolledToken("u", SampleKey()));
                rig.Control(messageMode);
                const Fault raising = Fault(c.raisingEntry);
                rig.lib.Fail(foreign ? raising.ThrowingForeign() : raising.Throwing());
                Value result;
                ASSERT_NO_THROW(result =
                                    InvokeMethod(rig.Control(), *FindMethod(c.method), c.args));
                EXPECT_EQ(result, c.failure);
                const bool boxed = c.reports && messageMode;
                ASSERT_EQ(rig.box.shown.size(), boxed ? 1u : 0u);
                if (boxed) {
                    EXPECT_EQ(FromGbk(rig.box.shown[0].text), "出现未知错误！");
                }
                // Code 13 is left only by a reporting method in silent mode; with a box, or for a
                // method that never reports, it is 0.
                EXPECT_EQ(rig.Control().WebGetErrorCode(), c.reports && !messageMode ? 13 : 0);
                // The connection must be closed even when the exception cuts the method short.
                EXPECT_EQ(rig.lib.OpenConnections(), 0);
            }
        }
    }

    ThrowingManagement management;
    Rig rig;
    // The platform is filled in before the first Control(), which is what builds the control.
    rig.platform.management = &management;
    std::ostringstream diag;
    rig.platform.diagnostics = &diag;
    rig.platform.showAboutBox = [] { throw 7; };
    ASSERT_NO_THROW(rig.Control().AboutBox());
    // Starts as something other than empty, so the check sees that the call really returned an
    // empty string.
    std::string id = "x";
    ASSERT_NO_THROW(id = rig.Control().WebGet_IDEID());
    EXPECT_EQ(id, "");
    ASSERT_NO_THROW(id = rig.Control().WebGet_CPUID());
    EXPECT_EQ(id, "");
    EXPECT_TRUE(rig.box.shown.empty());
}

TEST_F(StateTest, MethodTableCallsReachTheControl) {
    m_lib.Insert(0);
    EXPECT_EQ(Call("WebKeyExist"), Value(std::int32_t{1}));
    EXPECT_EQ(Call("WebGetKeySn"), Value(std::string("SN-0001")));
    EXPECT_EQ(Call("WebHashData", {std::string("x")}), Value(std::string()));
    // A method without a result gives an empty Value. The call also silences the control, which is
    // why the bad PIN below leaves code 3 to be read and shows no box.
    EXPECT_EQ(Call("WebShowInternalMsg", {0}), Value());
    EXPECT_EQ(Call("WebVerifyPin", {std::string("bad")}), Value(std::int32_t{1}));
    EXPECT_EQ(Call("WebGetErrorCode"), Value(std::int32_t{3}));
}

}  // namespace
}  // namespace ordelin::testing
