// The token access step of every method: slot scan, one-token rule, the
// connection to slot 0, log type and PIN check, and how each method reports.
#include <set>

#include "keydev/call_guard.h"
#include "keydev/key_access.h"
#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

// A table drives the main test here: each row names a method, a token scene, and the result, code
// and text expected. Stage puts the scene on a fresh FakeKeyLibrary and returns the calls the
// method should make, Use supplies the arguments, and the test runs the row in silent and in
// message mode. The message box writes to the same log as the library, so the order of closing and
// reporting is checked too. Further tests cover the calls made on success, faults in and after the
// scan, the access rows themselves and the token count.
enum class Scene { NoLibrary, ScanRaises, ScanFaults, TwoKeys, NoKey, OnlySlot3, WrongPin };

const char* Name(Scene s) {
    switch (s) {
        case Scene::NoLibrary:
            return "NoLibrary";
        case Scene::ScanRaises:
            return "ScanRaises";
        case Scene::ScanFaults:
            return "ScanFaults";
        case Scene::TwoKeys:
            return "TwoKeys";
        case Scene::NoKey:
            return "NoKey";
        case Scene::OnlySlot3:
            return "OnlySlot3";
        case Scene::WrongPin:
            return "WrongPin";
    }
    return "?";
}

// How each method calls: the wrong PIN "9999" wherever it takes one.
struct MethodUse {
    std::vector<Value> args;
    // Decides whether Stage expects a setlog(1) between connecting and verifying.
    bool logType;
    bool pinCheck;
};

// The methods without arguments share the last return. WebChangeUserPin takes a PIN but has no
// separate check, since it hands the old and the new PIN to the library in one change call.
MethodUse Use(const std::string& method) {
    const std::string pin = "9999";
    if (method == "WebRegisterKey")
        return {{std::string("alice"), pin, 0, std::string()}, true, true};
    if (method == "WebVerifyPin") return {{pin}, false, true};
    if (method == "Web3DesCrypt") return {{std::string("challenge"), pin}, true, true};
    if (method == "WebGetUserName") return {{pin}, true, true};
    if (method == "WebChangeUserPin") return {{pin, std::string("5678")}, false, false};
    if (method == "WebSaveUserData") return {{std::string("data")}, false, false};
    return {{}, false, false};  // WebGetKeySn, WebGetUserData, WebKeyExist
}

// Each row runs in both modes. The result must be the same in both; only the way the failure is
// reported differs.
struct Row {
    const char* method;
    Scene scene;
    Value result;
    std::int32_t code;  // 0: no report at all
    const char* text;   // UTF-8
};

const Value EMPTY = std::string();
// Gives the number the std::int32_t type, so that a Value built from it compares equal to a
// method's integer result.
const Value L(std::int32_t v) { return v; }

const char* const DRIVER = "未检测到电子钥匙盘驱动程序";
// Two methods, WebRegisterKey and WebVerifyPin, use the texts ending in _1 and _2; the others that
// report use the plain ones. The code is the same either way, so only message mode shows the
// difference.
const char* const DRIVER1 = "未检测到电子钥匙盘驱动程序_1";
const char* const TOO_MANY = "插入的电子钥匙盘太多";
const char* const NO_KEY = "未检测到电子钥匙盘";
// Used when the scan finds no token. When the scan finds one but slot 0 refuses, the same two
// methods give the plain NO_KEY text, as their OnlySlot3 rows show.
const char* const NO_KEY2 = "未检测到电子钥匙盘_2";
const char* const BAD_PIN = "输入钥匙盘密码错误";

// A method that makes no verify call has no WrongPin row, because Stage would then expect a call
// that never comes. The last three methods have code 0 and no text, so their result alone carries
// the outcome: for two tokens WebSaveUserData and WebKeyExist answer 2, while WebGetUserData
// answers an empty string as in its other rows. With a token only in slot 3, WebKeyExist answers 1
// because it counts tokens, while the methods that go on to connect to slot 0 fail.
const Row ROWS[] = {
    {"WebRegisterKey", Scene::NoLibrary, EMPTY, 2, DRIVER1},
    {"WebRegisterKey", Scene::ScanRaises, EMPTY, 2, DRIVER1},
    {"WebRegisterKey", Scene::ScanFaults, EMPTY, 2, DRIVER1},
    {"WebRegisterKey", Scene::TwoKeys, EMPTY, 4, TOO_MANY},
    {"WebRegisterKey", Scene::NoKey, EMPTY, 1, NO_KEY2},
    {"WebRegisterKey", Scene::OnlySlot3, EMPTY, 1, NO_KEY},
    {"WebRegisterKey", Scene::WrongPin, EMPTY, 3, BAD_PIN},

    {"WebVerifyPin", Scene::NoLibrary, L(1), 2, DRIVER1},
    {"WebVerifyPin", Scene::ScanRaises, L(1), 2, DRIVER1},
    {"WebVerifyPin", Scene::ScanFaults, L(1), 2, DRIVER1},
    {"WebVerifyPin", Scene::TwoKeys, L(1), 4, TOO_MANY},
    {"WebVerifyPin", Scene::NoKey, L(1), 1, NO_KEY2},
    {"WebVerifyPin", Scene::OnlySlot3, L(1), 1, NO_KEY},
    {"WebVerifyPin", Scene::WrongPin, L(1), 3, BAD_PIN},

    {"Web3DesCrypt", Scene::NoLibrary, EMPTY, 2, DRIVER},
    {"Web3DesCrypt", Scene::ScanRaises, EMPTY, 2, DRIVER},
    {"Web3DesCrypt", Scene::ScanFaults, EMPTY, 2, DRIVER},
    {"Web3DesCrypt", Scene::TwoKeys, EMPTY, 4, TOO_MANY},
    {"Web3DesCrypt", Scene::NoKey, EMPTY, 1, NO_KEY},
    {"Web3DesCrypt", Scene::OnlySlot3, EMPTY, 1, NO_KEY},
    {"Web3DesCrypt", Scene::WrongPin, EMPTY, 3, BAD_PIN},

    {"WebGetUserName", Scene::NoLibrary, EMPTY, 2, DRIVER},
    {"WebGetUserName", Scene::ScanRaises, EMPTY, 2, DRIVER},
    {"WebGetUserName", Scene::ScanFaults, EMPTY, 2, DRIVER},
    {"WebGetUserName", Scene::TwoKeys, EMPTY, 4, TOO_MANY},
    {"WebGetUserName", Scene::NoKey, EMPTY, 1, NO_KEY},
    {"WebGetUserName", Scene::OnlySlot3, EMPTY, 1, NO_KEY},
    {"WebGetUserName", Scene::WrongPin, EMPTY, 3, BAD_PIN},

    {"WebGetKeySn", Scene::NoLibrary, EMPTY, 2, DRIVER},
    {"WebGetKeySn", Scene::ScanRaises, EMPTY, 2, DRIVER},
    {"WebGetKeySn", Scene::ScanFaults, EMPTY, 2, DRIVER},
    {"WebGetKeySn", Scene::TwoKeys, EMPTY, 4, TOO_MANY},
    {"WebGetKeySn", Scene::NoKey, EMPTY, 1, NO_KEY},
    {"WebGetKeySn", Scene::OnlySlot3, EMPTY, 1, NO_KEY},

    {"WebChangeUserPin", Scene::NoLibrary, L(1), 2, DRIVER},
    {"WebChangeUserPin", Scene::ScanRaises, L(1), 2, DRIVER},
    {"WebChangeUserPin", Scene::ScanFaults, L(1), 2, DRIVER},
    {"WebChangeUserPin", Scene::TwoKeys, L(1), 4, TOO_MANY},
    {"WebChangeUserPin", Scene::NoKey, L(1), 1, NO_KEY},
    {"WebChangeUserPin", Scene::OnlySlot3, L(1), 1, NO_KEY},

    {"WebSaveUserData", Scene::NoLibrary, L(-1), 0, nullptr},
    {"WebSaveUserData", Scene::ScanRaises, L(-1), 0, nullptr},
    {"WebSaveUserData", Scene::ScanFaults, L(-1), 0, nullptr},
    {"WebSaveUserData", Scene::TwoKeys, L(2), 0, nullptr},
    {"WebSaveUserData", Scene::NoKey, L(1), 0, nullptr},
    {"WebSaveUserData", Scene::OnlySlot3, L(1), 0, nullptr},

    {"WebGetUserData", Scene::NoLibrary, EMPTY, 0, nullptr},
    {"WebGetUserData", Scene::ScanRaises, EMPTY, 0, nullptr},
    {"WebGetUserData", Scene::ScanFaults, EMPTY, 0, nullptr},
    {"WebGetUserData", Scene::TwoKeys, EMPTY, 0, nullptr},
    {"WebGetUserData", Scene::NoKey, EMPTY, 0, nullptr},
    {"WebGetUserData", Scene::OnlySlot3, EMPTY, 0, nullptr},

    {"WebKeyExist", Scene::NoLibrary, L(-1), 0, nullptr},
    {"WebKeyExist", Scene::ScanRaises, L(-1), 0, nullptr},
    {"WebKeyExist", Scene::ScanFaults, L(-1), 0, nullptr},
    {"WebKeyExist", Scene::TwoKeys, L(2), 0, nullptr},
    {"WebKeyExist", Scene::NoKey, L(0), 0, nullptr},
    {"WebKeyExist", Scene::OnlySlot3, L(1), 0, nullptr},
};

// Sets the scene up on a fresh fake and gives the calls the method makes.
EventLog Stage(FakeKeyLibrary& lib, Scene scene, const std::string& method) {
    const MethodUse use = Use(method);
    // WebKeyExist ends with the scan, so no connection to slot 0 may follow in its log.
    const bool scanOnly = method == "WebKeyExist";
    switch (scene) {
        case Scene::NoLibrary:
            // With no library there is no call to record, hence the empty log.
            lib.libraryMissing = true;
            return {};
        case Scene::ScanRaises:
            lib.Insert(0);
            lib.Fail(Fault("VZConnectDev").AtSlot(2).Throwing());
            // Slot 0 answers and is closed, slot 1 is empty and refuses with 1. The call on slot 2
            // throws before it is logged, so it leaves no entry, and slots 3 to 6 are not tried.
            return {"connect(0)=0", "disconnect(0)", "connect(1)=1"};
        case Scene::ScanFaults:  // the scan stops at the fault
            lib.Insert(0);
            lib.Fail(Fault("VZConnectDev").AtSlot(2).Faulting());
            // Unlike the throwing call above, the faulting one does reach the log, with -1 as its
            // result.
            return {"connect(0)=0", "disconnect(0)", "connect(1)=1", "connect(2)=-1"};
        case Scene::TwoKeys:
            lib.Insert(0);
            lib.Insert(4);
            // The one-token rule stops the method after a full scan, so no second connect appears.
            return ScanEvents({0, 4});
        case Scene::NoKey:
            return ScanEvents({});
        case Scene::OnlySlot3:
            lib.Insert(3);
            // The count of one passes the one-token rule, but the connection goes to slot 0 and
            // not to the slot that answered, so the empty slot refuses with 1.
            return scanOnly ? ScanEvents({3}) : ScanEvents({3}) + EventLog{"connect(0)=1"};
        case Scene::WrongPin: {
            lib.Insert(0);
            EventLog log = ScanEvents({0}) + EventLog{"connect(0)=0"};
            // The log type is set before the PIN is checked, so it appears even when the PIN is
            // wrong.
            if (use.logType) log.push_back("setlog(1)");
            log.push_back("verify(9999)=1");
            log.push_back("disconnect(0)");  // closed before the report
            return log;
        }
    }
    return {};
}

TEST(TokenAccess, EveryAccessRow) {
    for (const Row& row : ROWS) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(row.method) + " / " + Name(row.scene) +
                         (messageMode ? " / message mode" : " / silent mode"));
            FakeKeyLibrary lib;
            // Sharing the library's log puts "box" in sequence with the key calls; a separate log
            // could not show that the connection was closed first.
            RecordingMessageBox box(&lib.Log());
            const EventLog expectedCalls = Stage(lib, row.scene, row.method);
            ControlPlatform platform;
            platform.messageBox = &box;
            platform.moduleLoader = &lib;
            COrdelinCtrl control(platform);

            // A code left by an earlier call, to see who resets and who leaves it.
            control.WebShowInternalMsg(0);
            // Runs in silent mode, since message mode would show a box and leave the code at 0.
            // The scene is already staged, so this call fails in it as well: with two tokens, for
            // instance, it leaves 4.
            control.WebChangeUserPin("old", "new");
            const std::int32_t before = control.WebGetErrorCode();
            // Drops the calls of the priming step, so that the comparison below sees only those of
            // the method under test.
            lib.Log().clear();
            control.WebShowInternalMsg(messageMode ? 1 : 0);

            const MethodInfo* m = FindMethod(row.method);
            ASSERT_NE(m, nullptr);
            const Value result = InvokeMethod(control, *m, Use(row.method).args);
            EXPECT_EQ(result, row.result);

            EventLog expected = expectedCalls;
            // The box comes last, after any disconnect that Stage listed.
            if (row.code != 0 && messageMode) expected.push_back("box");
            EXPECT_EQ(lib.Log(), expected);
            EXPECT_EQ(lib.OpenConnections(), 0);

            if (row.code == 0) {
                EXPECT_TRUE(box.shown.empty());
                // A method that doesn't report must not reset the code either, so the earlier
                // value has to survive.
                EXPECT_EQ(control.WebGetErrorCode(), before);
            } else if (messageMode) {
                ASSERT_EQ(box.shown.size(), 1u);
                EXPECT_EQ(FromGbk(box.shown[0].text), row.text);
                EXPECT_EQ(FromGbk(box.shown[0].caption), "Tovaris登录控件");
                EXPECT_TRUE(box.shown[0].ownedByControl);
                // A failure is reported in one place only. WebVerifyPin with two tokens shows a
                // box and leaves code 0 in message mode, but sets code 4 and shows nothing in
                // silent mode.
                EXPECT_EQ(control.WebGetErrorCode(), 0);
            } else {
                EXPECT_TRUE(box.shown.empty());
                EXPECT_EQ(control.WebGetErrorCode(), row.code);
            }
        }
    }
}

// On success every method opens exactly one connection, to slot 0, after a
// full scan, with the log type and PIN check its row asks for.
TEST(TokenAccess, SuccessfulPrologueOfEachMethod) {
    struct Case {
        const char* method;
        std::vector<Value> args;
        EventLog prologue;  // after the scan
    };
    // WebKeyExist is missing because it opens no connection after its scan. The prologue lists
    // only the first calls; what a method does after them is left to other tests, apart from the
    // final disconnect.
    const Case cases[] = {
        {"WebRegisterKey",
         {std::string("a"), std::string("1234"), 0, std::string()},
         {"connect(0)=0", "setlog(1)", "verify(1234)=0"}},
        {"WebVerifyPin", {std::string("1234")}, {"connect(0)=0", "verify(1234)=0"}},
        {"Web3DesCrypt",
         {std::string("data"), std::string("1234")},
         {"connect(0)=0", "setlog(1)", "verify(1234)=0"}},
        {"WebGetUserName", {std::string("1234")}, {"connect(0)=0", "setlog(1)", "verify(1234)=0"}},
        {"WebGetKeySn", {}, {"connect(0)=0", "serial(null)=0"}},
        {"WebChangeUserPin",
         {std::string("1234"), std::string("1234")},
         {"connect(0)=0", "change(1234,1234)=0"}},
        {"WebSaveUserData", {std::string("d")}, {"connect(0)=0", "exists(23)=0:0"}},
        {"WebGetUserData", {}, {"connect(0)=0", "exists(23)=0:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeKeyLibrary lib;
        FakeToken enrolled;
        // Files 20 and 21 stand for an enrolled token. File 23 is left out, which is why the two
        // user data methods see exists(23) answer 0 with flag 0.
        enrolled.files[20] = {'a'};
        enrolled.files[21] = std::vector<std::uint8_t>(24, 0x11);
        lib.Insert(0, enrolled);
        RecordingMessageBox box(&lib.Log());
        ControlPlatform platform;
        platform.messageBox = &box;
        platform.moduleLoader = &lib;
        COrdelinCtrl control(platform);
        InvokeMethod(control, *FindMethod(c.method), c.args);
        const EventLog& log = lib.Log();
        const EventLog scan = ScanEvents({0});
        // Must be a fatal check: the iterator ranges below would run past the end of a shorter
        // log.
        ASSERT_GE(log.size(), scan.size() + c.prologue.size());
        EXPECT_EQ(EventLog(log.begin(), log.begin() + static_cast<long>(scan.size())), scan);
        EXPECT_EQ(EventLog(log.begin() + static_cast<long>(scan.size()),
                           log.begin() + static_cast<long>(scan.size() + c.prologue.size())),
                  c.prologue);
        // The prologue comparison stops before the end, so the closing call is checked separately.
        EXPECT_EQ(log.back(), "disconnect(0)");
        EXPECT_EQ(lib.OpenConnections(), 0);
        EXPECT_TRUE(box.shown.empty());
    }
}

// A fault the guard took inside one of the scan's calls fails the scan; a
// slot that refuses, whatever value it answers, is no token; a fault after
// the scan, or in an earlier call, is no failure of the scan.
TEST(TokenAccess, OnlyAFaultInsideTheScanFailsIt) {
    struct Case {
        const char* name;
        std::set<std::int32_t> slots;  // of the tokens
        Fault fault;
        const char* method;  // WebGetKeySn or WebKeyExist, in silent mode
        Value result;
        std::int32_t code;
    };
    // Slot 6 is the last one scanned, so no later call could bring the fault to light; the scan
    // must still notice it after its loop. The slot needs a token, because only a connection that
    // was opened gets closed.
    const Fault closingSlot6 = Fault("VZDisconnectDev").AtSlot(6).Faulting();
    // Returns the very value a fault gives, but without a fault. The scan may therefore not judge
    // by the return value: the slot counts as empty, and WebKeyExist answers 0 instead of -1.
    const Fault refusingSlot0 =
        Fault("VZConnectDev").AtSlot(0).Returning(keydev::LIBRARY_FAULT_RESULT);
    // The scan has finished by then, so WebGetKeySn must report its own code 15 and not the scan's
    // code 2.
    const Fault serialAfterScan = Fault("VZGetSerial").InPhase(Fault::Phase::SizeQuery).Faulting();
    const Case cases[] = {
        {"closing the last slot faults", {0, 6}, closingSlot6, "WebKeyExist", L(-1), 0},
        {"closing the last slot faults", {0, 6}, closingSlot6, "WebGetKeySn", EMPTY, 2},
        {"slot 0 refuses with the fault value", {0}, refusingSlot0, "WebKeyExist", L(0), 0},
        {"slot 0 refuses with the fault value", {0}, refusingSlot0, "WebGetKeySn", EMPTY, 1},
        {"the serial query faults after the scan", {0}, serialAfterScan, "WebGetKeySn", EMPTY, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.method);
        FakeKeyLibrary lib;
        for (std::int32_t slot : c.slots) lib.Insert(slot);
        lib.Fail(c.fault);
        RecordingMessageBox box(&lib.Log());
        ControlPlatform platform;
        platform.messageBox = &box;
        platform.moduleLoader = &lib;
        COrdelinCtrl control(platform);
        control.WebShowInternalMsg(0);
        EXPECT_EQ(InvokeMethod(control, *FindMethod(c.method), {}), c.result);
        EXPECT_EQ(control.WebGetErrorCode(), c.code);
        EXPECT_EQ(lib.OpenConnections(), 0);
        // A fault of an earlier call is no fault of the next scan.
        lib.faults.clear();
        // The same control is used again on purpose, to show that no fault is remembered. With
        // tokens in 0 and 6 the count goes from -1 to 2.
        EXPECT_EQ(control.WebKeyExist(), static_cast<std::int32_t>(c.slots.size()));
    }
}

// The scan always tries all seven slots and closes each answer at once, and
// the count includes any number of tokens.
// Each access row names its method, and the rows of the methods that report
// are the ones that say so.
TEST(TokenAccess, RowsNameTheirMethods) {
    // The flag says whether the method reports its failures. It must agree with the code column of
    // the table above, where the two false ones have 0.
    const std::pair<const keydev::KeyAccessRow*, bool> rows[] = {
        {&keydev::REGISTER_KEY_ACCESS, true},    {&keydev::VERIFY_PIN_ACCESS, true},
        {&keydev::TDES_CRYPT_ACCESS, true},      {&keydev::GET_USER_NAME_ACCESS, true},
        {&keydev::GET_KEY_SN_ACCESS, true},      {&keydev::CHANGE_USER_PIN_ACCESS, true},
        {&keydev::SAVE_USER_DATA_ACCESS, false}, {&keydev::GET_USER_DATA_ACCESS, false}};
    std::set<std::string> names;
    for (const auto& [row, reports] : rows) {
        SCOPED_TRACE(row->method);
        EXPECT_NE(FindMethod(row->method), nullptr);
        EXPECT_EQ(keydev::Reports(*row), reports);
        // Reporting and resetting go together: a row that did only one would either wipe an
        // earlier code or leave a stale one.
        EXPECT_EQ(row->resetsErrorCode, reports);
        names.insert(row->method);
    }
    // The set drops duplicates, so two rows naming the same method would give 7 here.
    EXPECT_EQ(names.size(), 8u);
}

TEST(TokenAccess, KeyExistCountsEveryAnsweringSlot) {
    // Takes in no token, the first and the last slot alone, a pair away from both ends, and all
    // seven. More than one token is a plain count here, not an error.
    for (const std::set<std::int32_t>& slots :
         std::vector<std::set<std::int32_t>>{{}, {0}, {6}, {1, 5}, {0, 1, 2, 3, 4, 5, 6}}) {
        FakeKeyLibrary lib;
        for (std::int32_t s : slots) lib.Insert(s);
        RecordingMessageBox box(&lib.Log());
        ControlPlatform platform;
        platform.messageBox = &box;
        platform.moduleLoader = &lib;
        COrdelinCtrl control(platform);
        EXPECT_EQ(control.WebKeyExist(), static_cast<std::int32_t>(slots.size()));
        // The log must hold the scan and nothing else, so counting leaves no connection behind and
        // touches no file.
        EXPECT_EQ(lib.Log(), ScanEvents(slots));
    }
}

}  // namespace
}  // namespace ordelin::testing
