#include "control/hosting/object_safety.h"

#include "control/hosting/module_ids.h"

namespace ordelin::hosting {

namespace {

bool IsPersistenceInterface(const Guid& iid) {
    return iid == kIidIPersistPropertyBag || iid == kIidIPersistStreamInit ||
           iid == kIidIPersistStorage || iid == kIidIPersistMemory;
}

}  // namespace

HResult GetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t* supported, std::uint32_t* enabled) {
    if (!supported || !enabled) return kE_POINTER;
    *supported = kSafetySupported;
    *enabled = 0;
    if (!offers(iid)) return kE_NOINTERFACE;
    if (iid == kIidIDispatch) {
        *enabled = kSafeForUntrustedCaller;
        return kS_OK;
    }
    if (IsPersistenceInterface(iid)) {
        *enabled = kSafeForUntrustedData;
        return kS_OK;
    }
    return kE_NOINTERFACE;
}

HResult SetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t optionSetMask, std::uint32_t enabledOptions) {
    if (optionSetMask == 0 && enabledOptions == 0) return kS_OK;
    if (!offers(iid)) return kE_FAIL;
    auto exactly = [&](std::uint32_t option) {
        return optionSetMask == option && enabledOptions == option ? kS_OK : kE_FAIL;
    };
    if (iid == kIidIDispatch) return exactly(kSafeForUntrustedCaller);
    if (IsPersistenceInterface(iid)) return exactly(kSafeForUntrustedData);
    return kE_FAIL;
}

}  // namespace ordelin::hosting
