/*
 * Checks how the control and its property page are registered and removed, using a host that keeps
 * the registry in memory. Tests that touch the registry build a FakeHost, run RegisterServer,
 * UnregisterServer or the per-factory update functions on it, then inspect the keys, type
 * libraries and deletions it recorded. The host reads its failure switches at the moment of each
 * call, so a test can register successfully and only then make a removal step fail. The last two
 * tests use no host and pin the constants that the registered text is built from.
 */
#include "control/hosting/registration.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/hosting/module_ids.h"
#include "res/resource.h"

namespace {

using namespace ordelin;
using namespace ordelin::hosting;

const char PATH[] = "C:\\Program Files\\Ordelin\\Ordelin.ocx";
const char CTRL_KEY[] = "CLSID\\{141C8750-6C8C-4061-9F3D-93AF527AA7D5}";
const char PAGE_KEY[] = "CLSID\\{C8A9F383-7505-4FE4-BF05-62168BEFBF81}";
const char LIB_ID_TEXT[] = "{EDB21C2E-6CFD-4981-898F-697BC53AC0E4}";

// An in-memory registry and type library store that can be told to fail.
class FakeHost : public IRegistrationHost {
public:
    // A key's default value is stored under the empty name, so a key that has only a default still
    // counts as one value.
    std::map<std::string, std::map<std::string, std::string>> keys;  // key -> name -> value
    // Holds ids in registry text form, which lets a test compare them with LIB_ID_TEXT directly.
    std::set<std::string> typeLibs;
    // Lists the accepted DeleteTree requests in call order, including those that matched no key.
    std::vector<std::string> deleted;

    bool failTypeLibRegister = false;
    bool failTypeLibUnregister = false;
    bool failDelete = false;
    bool noStrings = false;
    // The count starts at 0, so -1 matches no call and every write succeeds.
    int failSetValueAt = -1;  // index of the SetValue call that fails
    int setValueCalls = 0;

    std::string ModulePath() override { return PATH; }
    std::string LoadResourceString(std::uint32_t id) override {
        if (noStrings) return "";
        if (id == IDS_CONTROL_TYPE_NAME) return "Ordelin Control";
        if (id == IDS_PAGE_TYPE_NAME) return "Ordelin Property Page";
        return "";
    }
    bool SetValue(const std::string& key, const std::string& name,
                  const std::string& value) override {
        // The old count is compared and then raised, so the failing call is counted too: with
        // failSetValueAt = 3 the fourth call fails and setValueCalls ends at 4.
        if (setValueCalls++ == failSetValueAt) return false;
        keys[key][name] = value;
        return true;
    }
    bool DeleteTree(const std::string& key) override {
        if (failDelete) return false;
        deleted.push_back(key);
        // The iterator advances only when nothing is erased, because erase already returns the
        // next one. Appending the backslash before the prefix test limits the match to real
        // subkeys: deleting "A" takes "A\B" but leaves "AB".
        for (auto it = keys.begin(); it != keys.end();)
            it = (it->first == key || it->first.rfind(key + "\\", 0) == 0) ? keys.erase(it)
                                                                           : std::next(it);
        return true;
    }
    bool RegisterTypeLib(const Guid& libId) override {
        if (failTypeLibRegister) return false;
        typeLibs.insert(GuidToRegistryString(libId));
        return true;
    }
    bool UnregisterTypeLib(const Guid& libId, std::uint16_t major, std::uint16_t minor,
                           std::uint32_t lcid) override {
        // Only version 1.0 with locale 0 is accepted, so an unregistration that passes another
        // version fails just as a missing library does.
        if (failTypeLibUnregister || major != 1 || minor != 0 || lcid != 0) return false;
        // Erasing an id that is not in the set returns 0, which makes a second or premature
        // unregistration fail.
        return typeLibs.erase(GuidToRegistryString(libId)) == 1;
    }

    // A missing key and a missing value give different markers, and both differ from an empty
    // value. The Control key needs this, since its expected value is the empty string.
    std::string Value(const std::string& key, const std::string& name = "") const {
        auto k = keys.find(key);
        if (k == keys.end()) return "<no key>";
        auto v = k->second.find(name);
        return v == k->second.end() ? "<no value>" : v->second;
    }
    bool HasKeyUnder(const std::string& prefix) const {
        for (const auto& [k, v] : keys)
            if (k == prefix || k.rfind(prefix + "\\", 0) == 0) return true;
        return false;
    }
};

TEST(Registration, RegisterServerWritesTheControlAndPageValues) {
    FakeHost host;
    ASSERT_EQ(RegisterServer(host), HR_S_OK);
    EXPECT_EQ(host.typeLibs, std::set<std::string>{LIB_ID_TEXT});

    const std::string c = CTRL_KEY;
    // Each row is key and value name, then the expected text. InprocServer32 under the control
    // appears twice because it holds both a default value and ThreadingModel.
    const std::pair<std::pair<std::string, std::string>, std::string> expected[] = {
        {{c, ""}, "Ordelin Control"},
        {{c + "\\InprocServer32", ""}, PATH},
        {{c + "\\InprocServer32", "ThreadingModel"}, "Apartment"},
        {{c + "\\ProgID", ""}, "ORDELIN.OrdelinCtrl.1"},
        {{c + "\\Control", ""}, ""},
        {{c + "\\ToolboxBitmap32", ""}, std::string(PATH) + ", 1"},
        {{c + "\\MiscStatus", ""}, "0"},
        {{c + "\\MiscStatus\\1", ""}, "131473"},  // 0x20191
        {{c + "\\TypeLib", ""}, LIB_ID_TEXT},
        {{c + "\\Version", ""}, "1.0"},
        {{"ORDELIN.OrdelinCtrl.1", ""}, "Ordelin Control"},
        {{"ORDELIN.OrdelinCtrl.1\\CLSID", ""}, "{141C8750-6C8C-4061-9F3D-93AF527AA7D5}"},
        {{PAGE_KEY, ""}, "Ordelin Property Page"},
        {{std::string(PAGE_KEY) + "\\InprocServer32", ""}, PATH},
    };
    std::size_t values = 0;
    for (const auto& [where, value] : expected) {
        EXPECT_EQ(host.Value(where.first, where.second), value)
            << where.first << " [" << where.second << "]";
    }
    // Counting values rather than keys catches an extra named value under an expected key as well
    // as an extra key. The table has 14 rows, so exactly 14 values must exist.
    for (const auto& [k, v] : host.keys) values += v.size();
    EXPECT_EQ(values, std::size(expected)) << "nothing beyond the listed values";
    // The page is single-threaded and has no ProgID key of its own.
    EXPECT_EQ(host.Value(std::string(PAGE_KEY) + "\\InprocServer32", "ThreadingModel"),
              "<no value>");
    EXPECT_FALSE(host.HasKeyUnder("ORDELIN.OrdelinPropPage.1"));
}

TEST(Registration, UnregisterServerRemovesEveryKeyRegisterWrote) {
    FakeHost host;
    ASSERT_EQ(RegisterServer(host), HR_S_OK);
    ASSERT_EQ(UnregisterServer(host), HR_S_OK);
    EXPECT_TRUE(host.keys.empty());
    EXPECT_TRUE(host.typeLibs.empty());
}

TEST(Registration, TypeLibraryFailureRegistersNoClass) {
    FakeHost host;
    host.failTypeLibRegister = true;
    EXPECT_EQ(RegisterServer(host), HR_SELFREG_E_TYPELIB);
    EXPECT_TRUE(host.keys.empty());
    // No attempted write at all shows that the type library step comes before the classes. An
    // empty registry alone would also fit writes that were undone.
    EXPECT_EQ(host.setValueCalls, 0);
}

TEST(Registration, ClassFailuresGiveSelfregClass) {
    // Fail every single write in turn: each gives SELFREG_E_CLASS, and a failure
    // in the control's values leaves the page unregistered (the factories stop).
    FakeHost probe;
    // A clean run counts the writes, so the loop below still covers each of them when values are
    // added or removed.
    ASSERT_EQ(RegisterServer(probe), HR_S_OK);
    const int writes = probe.setValueCalls;
    const int controlWrites =
        static_cast<int>(ControlClassValues(ControlRegistration(), PATH, "x").size());
    // Some writes must belong to the page, or the loop would never reach a failure after the
    // control was complete.
    ASSERT_GT(writes, controlWrites);
    for (int i = 0; i < writes; ++i) {
        SCOPED_TRACE("failing write " + std::to_string(i));
        FakeHost host;
        host.failSetValueAt = i;
        EXPECT_EQ(RegisterServer(host), HR_SELFREG_E_CLASS);
        EXPECT_EQ(host.setValueCalls, i + 1) << "no write after the failing one";
        // The check stops at the control's writes because a later failure may leave page values
        // that were written before it.
        if (i < controlWrites) {
            EXPECT_FALSE(host.HasKeyUnder(PAGE_KEY));
        }
    }

    // With empty resource strings the type name is missing, and registration must fail before it
    // writes any value.
    FakeHost noText;
    noText.noStrings = true;
    EXPECT_EQ(RegisterServer(noText), HR_SELFREG_E_CLASS);
    EXPECT_TRUE(noText.keys.empty());
}

TEST(Registration, UnregisterFailures) {
    {
        SCOPED_TRACE("type library step fails: the classes stay");
        FakeHost host;
        ASSERT_EQ(RegisterServer(host), HR_S_OK);
        host.failTypeLibUnregister = true;
        EXPECT_EQ(UnregisterServer(host), HR_SELFREG_E_TYPELIB);
        EXPECT_TRUE(host.HasKeyUnder(CTRL_KEY));
        EXPECT_TRUE(host.HasKeyUnder(PAGE_KEY));
        // An empty deletion list shows that the type library is removed first and that its failure
        // ends the work before either class is touched.
        EXPECT_TRUE(host.deleted.empty());
    }
    {
        SCOPED_TRACE("a factory cannot remove its keys");
        FakeHost host;
        ASSERT_EQ(RegisterServer(host), HR_S_OK);
        host.failDelete = true;
        EXPECT_EQ(UnregisterServer(host), HR_SELFREG_E_CLASS);
    }
    {
        SCOPED_TRACE("type library that was never registered");
        FakeHost host;
        EXPECT_EQ(UnregisterServer(host), HR_SELFREG_E_TYPELIB);
    }
}

TEST(Registration, UnregisterClassRemovesTheClassAndItsProgIdOnly) {
    FakeHost host;
    // This key shares the CLSID parent with the real classes, so a deletion that reached too far
    // up would take it as well.
    host.SetValue("CLSID\\{00000000-0000-0000-0000-000000000001}", "", "other");
    ASSERT_TRUE(UpdateRegistryAll(host, true));
    ASSERT_TRUE(UpdateRegistry(Factory::Control, host, false));
    // Comparing the whole list fixes the order, class key before ProgID key, and rules out further
    // deletions.
    EXPECT_EQ(host.deleted, (std::vector<std::string>{CTRL_KEY, "ORDELIN.OrdelinCtrl.1"}));
    EXPECT_FALSE(host.HasKeyUnder(CTRL_KEY));
    EXPECT_TRUE(host.HasKeyUnder(PAGE_KEY));
    ASSERT_TRUE(UpdateRegistry(Factory::PropertyPage, host, false));
    EXPECT_EQ(host.deleted.back(), PAGE_KEY);
    EXPECT_EQ(host.keys.size(), 1u) << "an unrelated class is left alone";
}

TEST(Registration, FixedValues) {
    const auto& c = ControlRegistration();
    EXPECT_EQ(c.clsid, CONTROL_CLSID);
    EXPECT_EQ(c.progId, "ORDELIN.OrdelinCtrl.1");
    EXPECT_EQ(c.typeNameStringId, 1u);
    EXPECT_EQ(c.toolboxBitmapId, 1u);
    EXPECT_EQ(c.regFlags, 2u);
    // This is the number written as decimal text under MiscStatus\1: 0x20191 is 131473.
    EXPECT_EQ(c.miscStatus, 0x20191u);
    EXPECT_EQ(c.libId, LIB_ID);
    EXPECT_EQ(c.verMajor, 1);
    EXPECT_EQ(c.verMinor, 0);
    const auto& p = PageRegistration();
    EXPECT_EQ(p.clsid, PROP_PAGE_CLSID);
    EXPECT_EQ(p.typeNameStringId, 2u);
    EXPECT_EQ(p.regFlags, 0u);
    // The constant exists although registration writes no key with this name, as the first test
    // checks.
    EXPECT_STREQ(PROP_PAGE_PROG_ID, "ORDELIN.OrdelinPropPage.1");
}

TEST(Registration, FixedIdentitiesAreDistinctAndReadBack) {
    const Guid ids[] = {LIB_ID, DISPATCH_IID, EVENTS_IID, CONTROL_CLSID, PROP_PAGE_CLSID};
    const char* texts[] = {LIB_ID_TEXT, "{456B05BB-F59F-4E0A-A72D-AC83F5577C89}",
                           "{FCED815C-B2B9-41A1-8817-B8859A9C0154}",
                           "{141C8750-6C8C-4061-9F3D-93AF527AA7D5}",
                           "{C8A9F383-7505-4FE4-BF05-62168BEFBF81}"};
    std::set<std::string> seen;
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        EXPECT_EQ(GuidToRegistryString(ids[i]), texts[i]);
        // Collecting the texts is enough to prove the ids distinct, since the line above has tied
        // each id to its own text.
        seen.insert(texts[i]);
    }
    EXPECT_EQ(seen.size(), std::size(ids));
}

}  // namespace
