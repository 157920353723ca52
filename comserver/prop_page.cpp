/*
 * Shows a dialog resource as a property page inside a frame supplied by the container. The dialog
 * window exists only between Activate and Deactivate, and Show and Move fail outside that span.
 * GetPageInfo works at any time because it measures a window of its own. The objects handed to the
 * page are only held by reference, not read or changed.
 */
#include "comserver/prop_page.h"

#include <new>

#include "comserver/text.h"
#include "res/resource.h"

namespace ordelin::com {

namespace {

// TRUE for WM_INITDIALOG lets the dialog manager set the default focus; FALSE leaves the other
// messages to its own handling.
INT_PTR CALLBACK PageProc(HWND, UINT msg, WPARAM, LPARAM) {
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}

HWND CreatePage(HWND parent) {
    return CreateDialogParamW(theApp.Instance(), MAKEINTRESOURCEW(IDD_PAGE), parent, PageProc, 0);
}

}  // namespace

HRESULT COrdelinPropPage::Create(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* page = new (std::nothrow) COrdelinPropPage();
    if (!page) return E_OUTOFMEMORY;
    const HRESULT hr = page->QueryInterface(riid, ppv);
    // Drops the creator's reference. If QueryInterface failed, this is the last one and deletes
    // the page.
    page->Release();
    return hr;
}

// Covers a container that releases the page without calling Deactivate first.
COrdelinPropPage::~COrdelinPropPage() {
    if (m_hwnd) DestroyWindow(m_hwnd);
    ReleaseObjects();
}

void COrdelinPropPage::ReleaseObjects() {
    for (IUnknown* o : m_objects) o->Release();
    m_objects.clear();
}

STDMETHODIMP COrdelinPropPage::SetPageSite(IPropertyPageSite* site) {
    m_site = ComPtr<IPropertyPageSite>::Share(site);
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::Activate(HWND parent, LPCRECT rect, BOOL) {
    // A second window would overwrite the handle of the first, which could then no longer be
    // destroyed.
    if (m_hwnd) return E_UNEXPECTED;
    m_hwnd = CreatePage(parent);
    if (!m_hwnd) return E_OUTOFMEMORY;
    if (rect) Move(rect);
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::Deactivate() {
    if (m_hwnd) DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    // The dialog's size in pixels comes from laying it out once.
    SIZE size{0, 0};
    // If the probe cannot be created the size stays 0 by 0, and the call can still succeed.
    if (HWND probe = CreatePage(GetDesktopWindow())) {
        RECT r;
        GetWindowRect(probe, &r);
        size = {r.right - r.left, r.bottom - r.top};
        DestroyWindow(probe);
    }
    info->cb = sizeof *info;
    // The caller frees the title with CoTaskMemFree. A missing caption still gives an allocated
    // empty string, so null means that memory ran out.
    info->pszTitle = CoTaskStrDup(LoadModuleString(IDS_PAGE_CAPTION));
    info->size = size;
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return info->pszTitle ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COrdelinPropPage::SetObjects(ULONG count, IUnknown** objects) {
    if (count && !objects) return E_POINTER;
    // The new list replaces the old one, so a count of zero just releases what the page holds.
    ReleaseObjects();
    for (ULONG i = 0; i < count; ++i) {
        if (!objects[i]) continue;
        objects[i]->AddRef();
        m_objects.push_back(objects[i]);
    }
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::Show(UINT cmd) {
    if (!m_hwnd) return E_UNEXPECTED;
    ShowWindow(m_hwnd, static_cast<int>(cmd));
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::Move(LPCRECT rect) {
    if (!rect) return E_POINTER;
    if (!m_hwnd) return E_UNEXPECTED;
    // MoveWindow wants a width and height, not edges: left 10 and right 210 give a width of 200.
    MoveWindow(m_hwnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               TRUE);
    return S_OK;
}

STDMETHODIMP COrdelinPropPage::IsPageDirty() { return S_FALSE; }
STDMETHODIMP COrdelinPropPage::Apply() { return S_OK; }  // no property to write back
STDMETHODIMP COrdelinPropPage::Help(LPCOLESTR) { return E_NOTIMPL; }
// S_FALSE tells the frame that the message was not used here, so it can handle the key itself.
STDMETHODIMP COrdelinPropPage::TranslateAccelerator(MSG* msg) {
    return m_hwnd && msg && IsDialogMessageW(m_hwnd, msg) ? S_OK : S_FALSE;
}

}  // namespace ordelin::com
