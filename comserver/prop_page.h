// The control's one property page: dialog 200 with the caption of string 200.
// It binds no property, so applying it only completes the exchange.
#ifndef ORDELIN_COMSERVER_PROP_PAGE_H
#define ORDELIN_COMSERVER_PROP_PAGE_H

#include <ocidl.h>
#include <windows.h>

#include <vector>

#include "comserver/com_object.h"
#include "comserver/com_ptr.h"

namespace ordelin::com {

class COrdelinPropPage final
    : public CSingleInterfaceObject<COrdelinPropPage, IPropertyPage, IID_IPropertyPage> {
public:
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT cmd) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR dir) override;
    STDMETHODIMP TranslateAccelerator(MSG* msg) override;

private:
    friend CSingleInterfaceObject;  // deletes the page at its last Release
    COrdelinPropPage() = default;
    ~COrdelinPropPage();
    void ReleaseObjects();

    ComPtr<IPropertyPageSite> m_site;
    std::vector<IUnknown*> m_objects;
    HWND m_hwnd = nullptr;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_PROP_PAGE_H
