// The module's identities as the platform's GUID type.
#ifndef ORDELIN_COMSERVER_GUIDS_H
#define ORDELIN_COMSERVER_GUIDS_H

#include <windows.h>

#include <cstring>

#include "control/hosting/module_ids.h"

namespace ordelin::com {

inline GUID ToIid(const hosting::Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4, sizeof out.Data4);
    return out;
}

inline hosting::Guid FromIid(const GUID& g) {
    hosting::Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4, g.Data4, sizeof out.data4);
    return out;
}

// The ids of _DOrdelin and of its event interface, as Windows GUIDs.
inline const GUID& DispatchGuid() {
    static const GUID VALUE = ToIid(hosting::DISPATCH_IID);
    return VALUE;
}
inline const GUID& EventsGuid() {
    static const GUID VALUE = ToIid(hosting::EVENTS_IID);
    return VALUE;
}

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_GUIDS_H
