// The module's identities and the well-known interface ids its policy names.
#ifndef ORDELIN_CONTROL_HOSTING_MODULE_IDS_H
#define ORDELIN_CONTROL_HOSTING_MODULE_IDS_H

#include <cstdint>

#include "control/hosting/guid.h"
#include "res/ordelin_ids.h"

namespace ordelin::hosting {

constexpr Guid kLibId = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_LIBID));
constexpr Guid kDispatchIid = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_DIID_DISPATCH));
constexpr Guid kEventsIid = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_DIID_EVENTS));
constexpr Guid kControlClsid = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_CLSID_CONTROL));
constexpr Guid kPropPageClsid = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_CLSID_PROPPAGE));

constexpr std::uint16_t kTypeLibMajor = 1;
constexpr std::uint16_t kTypeLibMinor = 0;

// Interfaces of the platform that the safety policy names (their published ids).
constexpr Guid kIidIUnknown = ParseGuid("00000000-0000-0000-C000-000000000046");
constexpr Guid kIidIDispatch = ParseGuid("00020400-0000-0000-C000-000000000046");
constexpr Guid kIidIPersistPropertyBag = ParseGuid("37D84F60-42CB-11CE-8135-00AA004BB851");
constexpr Guid kIidIPersistStreamInit = ParseGuid("7FD52380-4E07-101B-AE2D-08002B2EC713");
constexpr Guid kIidIPersistStorage = ParseGuid("0000010A-0000-0000-C000-000000000046");
constexpr Guid kIidIPersistMemory = ParseGuid("BD1AE5E0-A6AE-11CE-BD37-504200C10000");
constexpr Guid kIidIObjectSafety = ParseGuid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_MODULE_IDS_H
