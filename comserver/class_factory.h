// The module's two class factories, static objects that live as long as the
// module; a reference to one holds a lock on the module.
#ifndef ORDELIN_COMSERVER_CLASS_FACTORY_H
#define ORDELIN_COMSERVER_CLASS_FACTORY_H

#include <unknwn.h>
#include <windows.h>

namespace ordelin::com {

class CObjectFactory : public IClassFactory {
public:
    using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
    CObjectFactory(const CLSID& clsid, Creator create) : m_clsid(clsid), m_create(create) {}

    const CLSID& ClassId() const { return m_clsid; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    CLSID m_clsid;
    Creator m_create;
};

// The control's factory and the property page's factory.
class COrdelinCtrlFactory final : public CObjectFactory {
public:
    COrdelinCtrlFactory();
};
class COrdelinPropPageFactory final : public CObjectFactory {
public:
    COrdelinPropPageFactory();
};

// DllGetClassObject's lookup: the factory whose CLSID matches.
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_CLASS_FACTORY_H
