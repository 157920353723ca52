// The module's identities and the well-known interface ids its policy names.
#ifndef ORDELIN_CONTROL_HOSTING_MODULE_IDS_H
#define ORDELIN_CONTROL_HOSTING_MODULE_IDS_H

#include <cstdint>

#include "control/hosting/guid.h"
#include "res/ordelin_ids.h"

namespace ordelin::hosting {

// ParseGuid takes these texts without braces: 36 characters, with dashes at 8, 13, 18 and 23.
constexpr Guid LIB_ID = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_LIBID));
// Not the same as IID_IDISPATCH below: the safety functions compare with the platform's id, so a
// request naming this one gets E_NOINTERFACE.
constexpr Guid DISPATCH_IID = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_DIID_DISPATCH));
constexpr Guid EVENTS_IID = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_DIID_EVENTS));
constexpr Guid CONTROL_CLSID = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_CLSID_CONTROL));
constexpr Guid PROP_PAGE_CLSID = ParseGuid(ORDELIN_GUID_TEXT(ORDELIN_CLSID_PROPPAGE));

// Feeds both the Version value "1.0" of the control's class and UnregisterTypeLib, so it has to
// match the version of the type library that was registered.
constexpr std::uint16_t TYPE_LIB_MAJOR = 1;
constexpr std::uint16_t TYPE_LIB_MINOR = 0;

// Interfaces of the platform that the safety policy names (their published ids).
constexpr Guid IID_IUNKNOWN = ParseGuid("00000000-0000-0000-C000-000000000046");
constexpr Guid IID_IDISPATCH = ParseGuid("00020400-0000-0000-C000-000000000046");
// The four persistence ids from here on are the group that IsPersistenceInterface accepts.
constexpr Guid IID_IPERSIST_PROPERTY_BAG = ParseGuid("37D84F60-42CB-11CE-8135-00AA004BB851");
constexpr Guid IID_IPERSIST_STREAM_INIT = ParseGuid("7FD52380-4E07-101B-AE2D-08002B2EC713");
constexpr Guid IID_IPERSIST_STORAGE = ParseGuid("0000010A-0000-0000-C000-000000000046");
constexpr Guid IID_IPERSIST_MEMORY = ParseGuid("BD1AE5E0-A6AE-11CE-BD37-504200C10000");
constexpr Guid IID_IOBJECT_SAFETY = ParseGuid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_MODULE_IDS_H
