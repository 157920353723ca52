// The module's static objects (constructed in this order: module object,
// control factory, page factory) and its four exports.
#include "comserver/module.h"

#include <olectl.h>

#include "comserver/class_factory.h"
#include "comserver/control_object.h"
#include "comserver/guids.h"
#include "comserver/prop_page.h"
#include "comserver/registration_win32.h"
#include "keydev/win32_module_path.h"

namespace ordelin::com {

COrdelinApp theApp;
namespace {
COrdelinCtrlFactory controlFactory;
COrdelinPropPageFactory pageFactory;
}  // namespace

// DllMain returns this result on attach, so a failed class registration makes the loading of the
// DLL fail. The handle is stored first because resource loading, window creation and ModulePath
// depend on it.
BOOL COrdelinApp::InitInstance(HINSTANCE instance) {
    m_instance = instance;
    DisableThreadLibraryCalls(instance);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // CS_DBLCLKS is needed for the window to receive double-click messages; the two redraw styles
    // repaint all of it when its size changes.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = COrdelinCtrlObject::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = COrdelinCtrlObject::WINDOW_CLASS;
    return RegisterClassExW(&wc) != 0;
}

// Windows does not remove a DLL's window classes when it unloads, and a class left behind would
// point at a WindowProc that is no longer mapped.
BOOL COrdelinApp::ExitInstance() {
    UnregisterClassW(COrdelinCtrlObject::WINDOW_CLASS, m_instance);
    return TRUE;
}

std::wstring COrdelinApp::ModulePath() const { return keydev::ModuleFileName(m_instance); }

// ---- factories ---------------------------------------------------------------------

STDMETHODIMP CObjectFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// A static object: references to it are locks on the module.
STDMETHODIMP_(ULONG) CObjectFactory::AddRef() {
    // The factory is never deleted, so the returned counts are constants and tell a caller nothing
    // about how many references are held.
    theApp.Lock();
    return 2;
}
STDMETHODIMP_(ULONG) CObjectFactory::Release() {
    theApp.Unlock();
    return 1;
}

// The outer object is passed on unchecked, which leaves the decision on aggregation to the create
// function; the property page's refuses it.
STDMETHODIMP CObjectFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    return m_create(outer, riid, ppv);
}

// Uses the same counter as factory references, so each TRUE needs its own FALSE before the module
// can unload.
STDMETHODIMP CObjectFactory::LockServer(BOOL lock) {
    if (lock)
        theApp.Lock();
    else
        theApp.Unlock();
    return S_OK;
}

COrdelinCtrlFactory::COrdelinCtrlFactory()
    : CObjectFactory(ToIid(hosting::CONTROL_CLSID), &COrdelinCtrlObject::Create) {}
COrdelinPropPageFactory::COrdelinPropPageFactory()
    : CObjectFactory(ToIid(hosting::PROP_PAGE_CLSID), &COrdelinPropPage::Create) {}

// A successful QueryInterface takes a module lock through AddRef, so DllCanUnloadNow answers
// S_FALSE until the caller releases the factory. The casts give both list elements one type.
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (CObjectFactory* f : {static_cast<CObjectFactory*>(&controlFactory),
                              static_cast<CObjectFactory*>(&pageFactory)})
        if (IsEqualCLSID(clsid, f->ClassId())) return f->QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace ordelin::com

using ordelin::com::theApp;

// The loader's entry point; no header of the platform declares it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return theApp.InitInstance(instance);
    if (reason == DLL_PROCESS_DETACH) return theApp.ExitInstance();
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    return ordelin::com::GetClassObject(clsid, riid, ppv);
}

// Both counts must be zero: a live object keeps the module loaded even after its factory has been
// released.
STDAPI DllCanUnloadNow() { return theApp.CanUnload() ? S_OK : S_FALSE; }

// The shared registration code decides what is written; the host, made for this one call, carries
// it out on the system.
STDAPI DllRegisterServer() {
    ordelin::com::Win32RegistrationHost host;
    return ordelin::hosting::RegisterServer(host);
}

STDAPI DllUnregisterServer() {
    ordelin::com::Win32RegistrationHost host;
    return ordelin::hosting::UnregisterServer(host);
}
