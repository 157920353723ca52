// The control's declaration of safety for scripting and initialisation: fixed,
// never stored. The COM layer's IObjectSafety forwards to these two functions.
#ifndef ORDELIN_CONTROL_HOSTING_OBJECT_SAFETY_H
#define ORDELIN_CONTROL_HOSTING_OBJECT_SAFETY_H

#include <cstdint>
#include <functional>

#include "control/hosting/guid.h"
#include "errors/hresult.h"

namespace ordelin::hosting {

constexpr std::uint32_t SAFE_FOR_UNTRUSTED_CALLER = 1;  // INTERFACESAFE_FOR_UNTRUSTED_CALLER
constexpr std::uint32_t SAFE_FOR_UNTRUSTED_DATA = 2;    // INTERFACESAFE_FOR_UNTRUSTED_DATA
constexpr std::uint32_t SAFETY_SUPPORTED = SAFE_FOR_UNTRUSTED_CALLER | SAFE_FOR_UNTRUSTED_DATA;

// Whether the control answers a QueryInterface for the id.
using InterfaceLookup = std::function<bool(const Guid& iid)>;

// Either out argument null: E_POINTER and nothing written. Otherwise supported
// is 3 and enabled 0, then enabled 1 for IDispatch and 2 for the persistence
// interfaces (S_OK); E_NOINTERFACE for anything else or not offered.
HResult GetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t* supported, std::uint32_t* enabled);

// Confirms exactly the pairs GetInterfaceSafetyOptions reports (mask and
// options both 1 for IDispatch, both 2 for persistence) and the empty request;
// E_FAIL otherwise.
HResult SetInterfaceSafetyOptions(const Guid& iid, const InterfaceLookup& offers,
                                  std::uint32_t optionSetMask, std::uint32_t enabledOptions);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_OBJECT_SAFETY_H
