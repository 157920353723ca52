/*
 * Checks which safety options are reported for an interface and which requests to set them are
 * confirmed. The control is replaced by a lookup function that offers either all the listed
 * interfaces or none, so the answer can be tested for the same interface with and without support.
 * Table rows feed both calls: IDispatch goes with bit 1, the four persistence interfaces with bit
 * 2, and the other interfaces are refused even when offered. Setting succeeds only if mask and
 * value both equal the bit that the query reports, or if both are zero.
 */
#include "control/hosting/object_safety.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/hosting/module_ids.h"

namespace {

using namespace ordelin;
using namespace ordelin::hosting;

// Not in the list of OffersAll, so it stands for an interface unknown to both the control and the
// policy.
const Guid UNRELATED = ParseGuid("11111111-2222-3333-4444-555555555555");

// The interfaces a control answers for (IPersistStorage and IPersistMemory
// included, so that every entry of the policy's lists is exercised).
bool OffersAll(const Guid& iid) {
    for (const Guid& g :
         {IID_IUNKNOWN, IID_IDISPATCH, IID_IPERSIST_PROPERTY_BAG, IID_IPERSIST_STREAM_INIT,
          IID_IPERSIST_STORAGE, IID_IPERSIST_MEMORY, IID_IOBJECT_SAFETY, DISPATCH_IID})
        if (g == iid) return true;
    return false;
}
// Shows that an interface known to the policy is still refused when the control doesn't offer it.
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
        {"IDispatch", IID_IDISPATCH, true, HR_S_OK, 1},
        {"IPersistPropertyBag", IID_IPERSIST_PROPERTY_BAG, true, HR_S_OK, 2},
        {"IPersistStreamInit", IID_IPERSIST_STREAM_INIT, true, HR_S_OK, 2},
        {"IPersistStorage", IID_IPERSIST_STORAGE, true, HR_S_OK, 2},
        {"IPersistMemory", IID_IPERSIST_MEMORY, true, HR_S_OK, 2},
        {"IObjectSafety itself", IID_IOBJECT_SAFETY, true, HR_E_NOINTERFACE, 0},
        {"IUnknown", IID_IUNKNOWN, true, HR_E_NOINTERFACE, 0},
        {"the control's own dispatch id", DISPATCH_IID, true, HR_E_NOINTERFACE, 0},
        {"not offered", UNRELATED, false, HR_E_NOINTERFACE, 0},
        {"IDispatch not offered", IID_IDISPATCH, false, HR_E_NOINTERFACE, 0},
        {"persistence not offered", IID_IPERSIST_STORAGE, false, HR_E_NOINTERFACE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Marker values that are no valid answers, so an output left unwritten shows up. Refused
        // rows must overwrite them too, with 3 and 0.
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
    // The assignment both notes the call and returns true, so the interface would count as offered
    // and only the null pointer can cause the error.
    auto offers = [&](const Guid&) { return asked = true; };
    EXPECT_EQ(GetInterfaceSafetyOptions(IID_IDISPATCH, offers, nullptr, &one), HR_E_POINTER);
    EXPECT_EQ(GetInterfaceSafetyOptions(IID_IDISPATCH, offers, &one, nullptr), HR_E_POINTER);
    EXPECT_EQ(GetInterfaceSafetyOptions(IID_IDISPATCH, offers, nullptr, nullptr), HR_E_POINTER);
    // The same variable served once as each output. It is unchanged, so both pointers are checked
    // before either is written.
    EXPECT_EQ(one, 0xDEADu);
    // The pointer check also comes before the lookup, so the control is not asked in vain.
    EXPECT_FALSE(asked);
}

struct SetCase {
    const char* what;
    Guid iid;
    bool offered;
    // mask selects the options to change and enabled gives their new values.
    std::uint32_t mask, enabled;
    HResult hr;
};

TEST(ObjectSafety, SetOptionsConfirmsOnlyTheExactPairs) {
    const Guid persist[] = {IID_IPERSIST_PROPERTY_BAG, IID_IPERSIST_STREAM_INIT,
                            IID_IPERSIST_STORAGE, IID_IPERSIST_MEMORY};
    // The request is taken as a whole: 3/3 fails although it contains the accepted bit 1, and 1/0,
    // which would switch the option off, fails too. 0/0 asks for nothing and succeeds even for an
    // interface that isn't offered.
    std::vector<SetCase> cases = {
        {"empty request, unrelated", UNRELATED, false, 0, 0, HR_S_OK},
        {"empty request, IDispatch", IID_IDISPATCH, true, 0, 0, HR_S_OK},
        {"dispatch 1/1", IID_IDISPATCH, true, 1, 1, HR_S_OK},
        {"dispatch 3/3", IID_IDISPATCH, true, 3, 3, HR_E_FAIL},
        {"dispatch 1/0", IID_IDISPATCH, true, 1, 0, HR_E_FAIL},
        {"dispatch 0/1", IID_IDISPATCH, true, 0, 1, HR_E_FAIL},
        {"dispatch 2/2", IID_IDISPATCH, true, 2, 2, HR_E_FAIL},
        {"dispatch 1/1 not offered", IID_IDISPATCH, false, 1, 1, HR_E_FAIL},
        {"IObjectSafety 1/1", IID_IOBJECT_SAFETY, true, 1, 1, HR_E_FAIL},
        {"IUnknown 2/2", IID_IUNKNOWN, true, 2, 2, HR_E_FAIL},
        {"unrelated 1/1", UNRELATED, false, 1, 1, HR_E_FAIL},
    };
    // The mirror image of dispatch: 2/2 is accepted here and 1/1 is not. 3/2 fails although the
    // enabled value is right, because the mask must match exactly as well.
    for (const Guid& p : persist) {
        cases.push_back({"persistence 2/2", p, true, 2, 2, HR_S_OK});
        cases.push_back({"persistence 1/1", p, true, 1, 1, HR_E_FAIL});
        cases.push_back({"persistence 3/3", p, true, 3, 3, HR_E_FAIL});
        cases.push_back({"persistence 2/0", p, true, 2, 0, HR_E_FAIL});
        cases.push_back({"persistence 3/2", p, true, 3, 2, HR_E_FAIL});
        cases.push_back({"persistence 2/2 not offered", p, false, 2, 2, HR_E_FAIL});
    }
    for (const auto& c : cases) {
        // The persistence rows repeat their text for four interfaces, so the ID is needed to tell
        // which one failed.
        SCOPED_TRACE(std::string(c.what) + " " + GuidToRegistryString(c.iid));
        const InterfaceLookup offers =
            c.offered ? InterfaceLookup(OffersAll) : InterfaceLookup(OffersNothing);
        EXPECT_EQ(SetInterfaceSafetyOptions(c.iid, offers, c.mask, c.enabled), c.hr);
    }
}

}  // namespace
