// Binding the key device library: order, missing pieces, one load per control.
#include "keydev/key_library.h"

#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

// Written out, not generated from the entry point list, so that a change of
// that list's order shows here.
const std::vector<std::string> BINDING_ORDER = {
    "VZConnectDev",    "VZDisconnectDev",  "VZErase",       "VZCheckStructure", "VZCreateFile",
    "VZWriteFile",     "VZReadFile",       "VZDeleteFile",  "VZHasFileExist",   "VZVerifyUserPin",
    "VZChangeUserPin", "VZReWriteUserPin", "VZVerifySOPin", "VZChangeSOPin",    "VZGetSerial",
    "VZGetTotalSize",  "VZGetFreeSize",    "VZSetLogType"};

using BindingTest = ControlTest;

TEST_F(BindingTest, LoadsByBareNameAndBindsInOrder) {
    Create();
    EXPECT_EQ(m_lib.openedNames, std::vector<std::string>{keydev::KEY_LIBRARY_FILE_NAME});
    EXPECT_STREQ(keydev::KEY_LIBRARY_FILE_NAME, "libVZ_HARD_API.so");
    EXPECT_EQ(m_lib.lookedUp, BINDING_ORDER);
    EXPECT_EQ(m_lib.lookedUp.size(), 18u);
    EXPECT_TRUE(keydev::CurrentKeyLibrary().bound);
    EXPECT_TRUE(m_lib.Log().empty());  // construction calls no entry point
}

// A library that is missing, or lacks a name, leaves every token method on its
// scan-failure path; the control is created without a word.
TEST_F(BindingTest, UnavailableLibraryTakesTheScanFailurePath) {
    struct Case {
        const char* missingSymbol;  // nullptr: the file itself is missing
        std::size_t lookups;
        int releases;
    };
    const Case cases[] = {
        {nullptr, 0, 0}, {"VZConnectDev", 1, 1}, {"VZGetSerial", 15, 1}, {"VZSetLogType", 18, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missingSymbol ? c.missingSymbol : "no file");
        FakeKeyLibrary fake;
        fake.Insert(0);
        fake.libraryMissing = !c.missingSymbol;
        if (c.missingSymbol) fake.missingSymbols.insert(c.missingSymbol);
        RecordingMessageBox shown(&fake.Log());
        ControlPlatform p;
        p.messageBox = &shown;
        p.moduleLoader = &fake;
        {
            COrdelinCtrl control(p);
            EXPECT_TRUE(shown.shown.empty());
            EXPECT_EQ(fake.lookedUp.size(), c.lookups);
            EXPECT_FALSE(keydev::CurrentKeyLibrary().bound);
            EXPECT_EQ(control.WebKeyExist(), -1);
            EXPECT_EQ(control.WebSaveUserData("x"), -1);
            EXPECT_EQ(control.WebGetUserData(), "");
            control.WebShowInternalMsg(0);
            EXPECT_EQ(control.WebGetKeySn(), "");
            EXPECT_EQ(control.WebGetErrorCode(), 2);
            control.WebShowInternalMsg(1);
            EXPECT_EQ(control.WebRegisterKey("a", "1234", 0, ""), "");
            ASSERT_EQ(shown.shown.size(), 1u);
            EXPECT_EQ(FromGbk(shown.shown[0].text), "未检测到电子钥匙盘驱动程序_1");
            EXPECT_TRUE(fake.Log() == EventLog{"box"});  // no entry point was called
        }
        EXPECT_EQ(fake.releases, c.releases);
    }
}

TEST_F(BindingTest, EachControlLoadsOnceAndReleasesOnce) {
    m_lib.Insert(0);
    auto first = std::make_unique<COrdelinCtrl>(m_platform);
    auto second = std::make_unique<COrdelinCtrl>(m_platform);
    EXPECT_EQ(m_lib.opens, 2);
    EXPECT_EQ(m_lib.lookedUp.size(), 36u);  // bound again at the second construction
    first.reset();
    EXPECT_EQ(m_lib.releases, 1);
    EXPECT_EQ(second->WebKeyExist(), 1);  // the other control's load still holds
    second.reset();
    EXPECT_EQ(m_lib.releases, 2);
    EXPECT_FALSE(keydev::CurrentKeyLibrary().bound);  // no load left: nothing bound
}

TEST_F(BindingTest, EveryConstructionRewritesTheProcessWideBinding) {
    m_lib.Insert(0);
    Create();
    EXPECT_EQ(Control().WebKeyExist(), 1);
    {
        FakeKeyLibrary missing;  // a second loader that finds no library
        missing.libraryMissing = true;
        ControlPlatform p = m_platform;
        p.moduleLoader = &missing;
        COrdelinCtrl other(p);
        // The new construction's failed binding is the process's binding.
        EXPECT_EQ(other.WebKeyExist(), -1);
        EXPECT_EQ(Control().WebKeyExist(), -1);
    }
}

// Hands out the fake's entry points under a module address of its own, as a
// library found under the same bare name in another folder would be.
class OtherModuleLoader final : public keydev::IModuleLoader {
public:
    explicit OtherModuleLoader(FakeKeyLibrary& fake) : m_fake(fake) {}
    void* Open(const char* bareName) override {
        m_real = m_fake.Open(bareName);
        return m_real ? &m_tag : nullptr;
    }
    void* Symbol(void* module, const char* name) override {
        return m_fake.Symbol(module == &m_tag ? m_real : module, name);
    }
    void Release(void* module) override { m_fake.Release(module == &m_tag ? m_real : module); }

private:
    FakeKeyLibrary& m_fake;
    void* m_real = nullptr;
    char m_tag = 0;
};

// Loads are counted per module: a control bound to another module in between
// does not make the first module's loads forget each other.
TEST_F(BindingTest, LoadsOfOneModuleStayCountedAcrossAnotherModule) {
    m_lib.Insert(0);
    OtherModuleLoader other(m_lib);
    ControlPlatform otherPlatform = m_platform;
    otherPlatform.moduleLoader = &other;

    auto first = std::make_unique<COrdelinCtrl>(m_platform);      // module M
    auto second = std::make_unique<COrdelinCtrl>(otherPlatform);  // module N
    auto third = std::make_unique<COrdelinCtrl>(m_platform);      // M again: bound to M
    EXPECT_EQ(third->WebKeyExist(), 1);
    first.reset();  // M is still held by the third control
    EXPECT_EQ(third->WebKeyExist(), 1);
    third.reset();  // the last load of the bound module: nothing stays bound
    EXPECT_FALSE(keydev::CurrentKeyLibrary().bound);
    second.reset();
    EXPECT_EQ(m_lib.opens, 3);
    EXPECT_EQ(m_lib.releases, 3);
}

TEST(KeyLibraryLoad, NullLoaderIsUnavailable) {
    keydev::KeyLibraryLoad load;
    EXPECT_EQ(load.LoadKeyLibrary(nullptr), 0);
    EXPECT_FALSE(load.IsLoaded());
    EXPECT_FALSE(keydev::CurrentKeyLibrary().bound);
}

}  // namespace
}  // namespace ordelin::testing
