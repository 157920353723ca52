/*
 * Answers what the control declares about an interface by two tests in turn: whether the control
 * offers the id, through the caller's lookup, and whether it is IDispatch or a persistence
 * interface. No state is kept, so a successful set changes nothing and a later get reports the
 * same values.
 */
#include "control/hosting/object_safety.h"

#include "control/hosting/module_ids.h"

namespace ordelin::hosting {

namespace {

bool IsPersistenceInterface(const Guid& iid) {
    return iid == IID_IPERSIST_PROPERTY_BAG || iid == IID_IPERSIST_STREAM_INIT ||
           iid == IID_IPERSIST_STORAGE || iid == IID_IPERSIST_MEMORY;
}

}  // namespace

HResult GetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t* supported, std::uint32_t* enabled) {
    if (!supported || !enabled) return HR_E_POINTER;
    *supported = SAFETY_SUPPORTED;
    *enabled = 0;
    if (!offers(iid)) return HR_E_NOINTERFACE;
    if (iid == IID_IDISPATCH) {
        *enabled = SAFE_FOR_UNTRUSTED_CALLER;
        return HR_S_OK;
    }
    if (IsPersistenceInterface(iid)) {
        *enabled = SAFE_FOR_UNTRUSTED_DATA;
        return HR_S_OK;
    }
    return HR_E_NOINTERFACE;
}

HResult SetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t optionSetMask, std::uint32_t enabledOptions) {
    if (optionSetMask == 0 && enabledOptions == 0) return HR_S_OK;
    if (!offers(iid)) return HR_E_FAIL;
    auto exactly = [&](std::uint32_t option) {
        return optionSetMask == option && enabledOptions == option ? HR_S_OK : HR_E_FAIL;
    };
    if (iid == IID_IDISPATCH) return exactly(SAFE_FOR_UNTRUSTED_CALLER);
    if (IsPersistenceInterface(iid)) return exactly(SAFE_FOR_UNTRUSTED_DATA);
    return HR_E_FAIL;
}

}  // namespace ordelin::hosting
