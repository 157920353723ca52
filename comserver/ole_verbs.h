// The control's verb list: one entry, "Properties", which shows the property
// frame with the control's page.
#ifndef ORDELIN_COMSERVER_OLE_VERBS_H
#define ORDELIN_COMSERVER_OLE_VERBS_H

#include <oleidl.h>
#include <windows.h>

namespace ordelin::com {

HRESULT CreatePropertiesVerbEnum(LONG verb, IEnumOLEVERB** out);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_OLE_VERBS_H
