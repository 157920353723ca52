// IUnknown for the module's small objects that serve one interface and count
// their own references (the property page, the enumerators). Each counts as a
// live object of the module while it exists, so DllCanUnloadNow waits for it.
#ifndef ORDELIN_COMSERVER_COM_OBJECT_H
#define ORDELIN_COMSERVER_COM_OBJECT_H

#include <unknwn.h>
#include <windows.h>

#include "comserver/module.h"

namespace ordelin::com {

// Derived: the final class (deleted at the last Release); Interface and Iid:
// the one interface it answers for besides IUnknown.
template <class Derived, class Interface, const IID& Iid>
class CSingleInterfaceObject : public Interface {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete static_cast<Derived*>(this);
        return n;
    }

protected:
    CSingleInterfaceObject() = default;  // one reference, the creator's
    ~CSingleInterfaceObject() = default;
    CSingleInterfaceObject(const CSingleInterfaceObject&) = delete;
    CSingleInterfaceObject& operator=(const CSingleInterfaceObject&) = delete;

private:
    ModuleObjectCount m_moduleCount;
    LONG m_refs = 1;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_COM_OBJECT_H
