#include "control/hosting/object_safety.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/hosting/module_ids.h"

namespace {

using namespace ordelin;
using namespace ordelin::hosting;

const Guid UNRELATED = ParseGuid("11111111-2222-3333-4444-555555555555");

// The interfaces a control answers for (IPersistStorage and IPersistMemory
// included, so that every entry of the policy's lists is exercised).
bool OffersAll(const Guid& iid) {
    for (const Guid& g :
         {kIidIUnknown, kIidIDispatch, kIidIPersistPropertyBag, kIidIPersistStreamInit,
          kIidIPersistStorage, kIidIPersistMemory, kIidIObjectSafety, kDispatchIid})
        if (g == iid) return true;
    return false;
}
bool OffersNothing(const Guid&) { return false; }

struct GetCase {
    const char* what;
    Guid iid;
    bool offered;
    HResult hr;
    std::uint32_t enabled;
};

TEST(ObjectSafety, GetOptionsAnswersPerInterface) {
    const GetCase cases[] = {
        {"IDispatch", kIidIDispatch, true, HR_S_OK, 1},
        {"IPersistPropertyBag", kIidIPersistPropertyBag, true, HR_S_OK, 2},
        {"IPersistStreamInit", kIidIPersistStreamInit, true, HR_S_OK, 2},
        {"IPersistStorage", kIidIPersistStorage, true, HR_S_OK, 2},
        {"IPersistMemory", kIidIPersistMemory, true, HR_S_OK, 2},
        {"IObjectSafety itself", kIidIObjectSafety, true, HR_E_NOINTERFACE, 0},
        {"IUnknown", kIidIUnknown, true, HR_E_NOINTERFACE, 0},
        {"the control's own dispatch id", kDispatchIid, true, HR_E_NOINTERFACE, 0},
        {"not offered", UNRELATED, false, HR_E_NOINTERFACE, 0},
        {"IDispatch not offered", kIidIDispatch, false, HR_E_NOINTERFACE, 0},
        {"persistence not offered", kIidIPersistStorage, false, HR_E_NOINTERFACE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t supported = 0xDEAD, enabled = 0xBEEF;
        const InterfaceLookup offers =
            c.offered ? InterfaceLookup(OffersAll) : InterfaceLookup(OffersNothing);
        EXPECT_EQ(GetInterfaceSafetyOptions(c.iid, offers, &supported, &enabled), c.hr);
        EXPECT_EQ(supported, 3u);  // written on every path past the pointer check
        EXPECT_EQ(enabled, c.enabled);
    }
}

TEST(ObjectSafety, GetOptionsWithMissingOutArgumentWritesNothing) {
    std::uint32_t one = 0xDEAD;
    bool asked = false;
    auto offers = [&](const Guid&) { return asked = true; };
    EXPECT_EQ(GetInterfaceSafetyOptions(kIidIDispatch, offers, nullptr, &one), HR_E_POINTER);
    EXPECT_EQ(GetInterfaceSafetyOptions(kIidIDispatch, offers, &one, nullptr), HR_E_POINTER);
    EXPECT_EQ(GetInterfaceSafetyOptions(kIidIDispatch, offers, nullptr, nullptr), HR_E_POINTER);
    EXPECT_EQ(one, 0xDEADu);
    EXPECT_FALSE(asked);
}

struct SetCase {
    const char* what;
    Guid iid;
    bool offered;
    std::uint32_t mask, enabled;
    HResult hr;
};

TEST(ObjectSafety, SetOptionsConfirmsOnlyTheExactPairs) {
    const Guid persist[] = {kIidIPersistPropertyBag, kIidIPersistStreamInit, kIidIPersistStorage,
                            kIidIPersistMemory};
    std::vector<SetCase> cases = {
        {"empty request, unrelated", UNRELATED, false, 0, 0, HR_S_OK},
        {"empty request, IDispatch", kIidIDispatch, true, 0, 0, HR_S_OK},
        {"dispatch 1/1", kIidIDispatch, true, 1, 1, HR_S_OK},
        {"dispatch 3/3", kIidIDispatch, true, 3, 3, HR_E_FAIL},
        {"dispatch 1/0", kIidIDispatch, true, 1, 0, HR_E_FAIL},
        {"dispatch 0/1", kIidIDispatch, true, 0, 1, HR_E_FAIL},
        {"dispatch 2/2", kIidIDispatch, true, 2, 2, HR_E_FAIL},
        {"dispatch 1/1 not offered", kIidIDispatch, false, 1, 1, HR_E_FAIL},
        {"IObjectSafety 1/1", kIidIObjectSafety, true, 1, 1, HR_E_FAIL},
        {"IUnknown 2/2", kIidIUnknown, true, 2, 2, HR_E_FAIL},
        {"unrelated 1/1", UNRELATED, false, 1, 1, HR_E_FAIL},
    };
    for (const Guid& p : persist) {
        cases.push_back({"persistence 2/2", p, true, 2, 2, HR_S_OK});
        cases.push_back({"persistence 1/1", p, true, 1, 1, HR_E_FAIL});
        cases.push_back({"persistence 3/3", p, true, 3, 3, HR_E_FAIL});
        cases.push_back({"persistence 2/0", p, true, 2, 0, HR_E_FAIL});
        cases.push_back({"persistence 3/2", p, true, 3, 2, HR_E_FAIL});
        cases.push_back({"persistence 2/2 not offered", p, false, 2, 2, HR_E_FAIL});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + GuidToRegistryString(c.iid));
        const InterfaceLookup offers =
            c.offered ? InterfaceLookup(OffersAll) : InterfaceLookup(OffersNothing);
        EXPECT_EQ(SetInterfaceSafetyOptions(c.iid, offers, c.mask, c.enabled), c.hr);
    }
}

}  // namespace
