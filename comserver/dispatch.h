// IDispatch over the method table: name lookup, argument conversion and the
// result, for any object that wraps a COrdelinCtrl.
#ifndef ORDELIN_COMSERVER_DISPATCH_H
#define ORDELIN_COMSERVER_DISPATCH_H

#include <oaidl.h>
#include <windows.h>

#include "control/method_table.h"

namespace ordelin::com {

// The first name is a method (without case); the others its argument names,
// which give the argument's position as its DISPID.
HRESULT DispatchIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids);

// Calls the table's method on the control: DISPATCH_METHOD only, positional
// or named arguments, strings through VT_BSTR (a null BSTR is empty) and
// booleans through VT_BOOL (true arrives as -1).
HRESULT DispatchInvoke(COrdelinCtrl& control, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* argErr);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_DISPATCH_H
