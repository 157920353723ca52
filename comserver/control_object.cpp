// The control object's identity and scripting: construction, the delegating
// and inner unknowns, IObjectSafety, IDispatch over the method table, class
// info and the connection points. In-place activation and the view are in
// control_activation.cpp; persistence and the property pages in
// control_persistence.cpp.
#include "comserver/control_object.h"

#include <oleauto.h>

#include <new>

#include "comserver/dispatch.h"
#include "comserver/guids.h"
#include "control/hosting/object_safety.h"
#include "control/hosting/registration.h"

namespace ordelin::com {

namespace {

// One loader for every control of the process: the library binding is
// process-wide and counts the loads made through the same loader.
keydev::IModuleLoader& SharedModuleLoader() {
    static const std::unique_ptr<keydev::IModuleLoader> LOADER = keydev::MakeSystemModuleLoader();
    return *LOADER;
}

template <class T>
HRESULT Hand(T* p, void** ppv) {
    *ppv = p;
    p->AddRef();
    return S_OK;
}

}  // namespace

// ---- construction and identity ----------------------------------------------

COrdelinCtrlObject::COrdelinCtrlObject(IUnknown* outer)
    : m_inner(this),
      m_safety(this),
      m_outer(outer ? outer : &m_inner),
      m_messageBox([this] { return OwnerWindow(); }),
      m_management(machineid::MakeSystemManagementPlatform()),
      m_eventsPoint(this, m_outer, EventsGuid()),
      m_notifyPoint(this, m_outer, IID_IPropertyNotifySink) {
    ControlPlatform platform;
    platform.messageBox = &m_messageBox;
    platform.moduleLoader = &SharedModuleLoader();
    platform.management = m_management.get();
    platform.showAboutBox = [this] { ShowAboutBox(OwnerWindow()); };
    platform.initializeSecurity = [] { return InitializeCallSecurity(); };
    m_ctrl.emplace(platform);
}

COrdelinCtrlObject::~COrdelinCtrlObject() {
    if (m_hwnd) DestroyWindow(m_hwnd);
    m_eventsPoint.UnadviseAll();
    m_notifyPoint.UnadviseAll();
    m_ctrl.reset();  // before the platform objects it points to
}

HRESULT COrdelinCtrlObject::Create(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    COrdelinCtrlObject* object = nullptr;
    try {
        object = new COrdelinCtrlObject(outer);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    // The object starts with one reference on its inner unknown.
    const HRESULT hr = object->m_inner.QueryInterface(riid, ppv);
    object->m_inner.Release();
    return hr;
}

STDMETHODIMP COrdelinCtrlObject::XInnerUnknown::QueryInterface(REFIID riid, void** ppv) {
    return Owner()->InternalQueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) COrdelinCtrlObject::XInnerUnknown::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&Owner()->m_refs));
}
STDMETHODIMP_(ULONG) COrdelinCtrlObject::XInnerUnknown::Release() {
    COrdelinCtrlObject* self = Owner();
    const LONG n = InterlockedDecrement(&self->m_refs);
    if (n == 0) {
        self->m_refs = 1;  // guards against re-entry during destruction
        delete self;
    }
    return static_cast<ULONG>(n);
}

STDMETHODIMP COrdelinCtrlObject::QueryInterface(REFIID riid, void** ppv) {
    return m_outer->QueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) COrdelinCtrlObject::AddRef() { return m_outer->AddRef(); }
STDMETHODIMP_(ULONG) COrdelinCtrlObject::Release() { return m_outer->Release(); }

HRESULT COrdelinCtrlObject::InternalQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) return Hand(static_cast<IUnknown*>(&m_inner), ppv);
    if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, DispatchGuid()))
        return Hand(static_cast<IDispatch*>(this), ppv);
    if (IsEqualIID(riid, IID_IOleObject)) return Hand(static_cast<IOleObject*>(this), ppv);
    if (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceObject))
        return Hand(static_cast<IOleInPlaceObject*>(this), ppv);
    if (IsEqualIID(riid, IID_IOleInPlaceActiveObject))
        return Hand(static_cast<IOleInPlaceActiveObject*>(this), ppv);
    if (IsEqualIID(riid, IID_IOleControl)) return Hand(static_cast<IOleControl*>(this), ppv);
    if (IsEqualIID(riid, IID_IViewObject) || IsEqualIID(riid, IID_IViewObject2))
        return Hand(static_cast<IViewObject2*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IPersistStreamInit))
        return Hand(static_cast<IPersistStreamInit*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersistPropertyBag))
        return Hand(static_cast<IPersistPropertyBag*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersistStorage))
        return Hand(static_cast<IPersistStorage*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersistMemory)) return Hand(static_cast<IPersistMemory*>(this), ppv);
    if (IsEqualIID(riid, IID_IProvideClassInfo) || IsEqualIID(riid, IID_IProvideClassInfo2))
        return Hand(static_cast<IProvideClassInfo2*>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
        return Hand(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (IsEqualIID(riid, IID_IConnectionPointContainer))
        return Hand(static_cast<IConnectionPointContainer*>(this), ppv);
    if (IsEqualIID(riid, IID_IObjectSafety))
        return Hand(static_cast<IObjectSafety*>(&m_safety), ppv);
    return E_NOINTERFACE;
}

// ---- IObjectSafety --------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::XObjectSafety::QueryInterface(REFIID riid, void** ppv) {
    return Owner()->QueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) COrdelinCtrlObject::XObjectSafety::AddRef() { return Owner()->AddRef(); }
STDMETHODIMP_(ULONG) COrdelinCtrlObject::XObjectSafety::Release() { return Owner()->Release(); }

namespace {
hosting::InterfaceLookup LookupOn(COrdelinCtrlObject* control) {
    return [control](const hosting::Guid& iid) {
        IUnknown* p = nullptr;
        if (FAILED(control->QueryInterface(ToIid(iid), reinterpret_cast<void**>(&p))) || !p)
            return false;
        p->Release();
        return true;
    };
}
}  // namespace

STDMETHODIMP COrdelinCtrlObject::XObjectSafety::GetInterfaceSafetyOptions(REFIID riid,
                                                                          DWORD* supported,
                                                                          DWORD* enabled) {
    std::uint32_t s = 0, e = 0;
    const HRESULT hr = hosting::GetInterfaceSafetyOptions(
        FromIid(riid), LookupOn(Owner()), supported ? &s : nullptr, enabled ? &e : nullptr);
    if (hr != E_POINTER) {
        *supported = s;
        *enabled = e;
    }
    return hr;
}

STDMETHODIMP COrdelinCtrlObject::XObjectSafety::SetInterfaceSafetyOptions(REFIID riid, DWORD mask,
                                                                          DWORD enabled) {
    return hosting::SetInterfaceSafetyOptions(FromIid(riid), LookupOn(Owner()), mask, enabled);
}

// ---- IDispatch --------------------------------------------------------------------

HRESULT COrdelinCtrlObject::TypeLib(LCID lcid, ITypeLib** lib) {
    if (!m_typeLib) {
        // The registered library first; the module's own resource if it is
        // not registered.
        if (FAILED(LoadRegTypeLib(ToIid(hosting::LIB_ID), hosting::TYPE_LIB_MAJOR,
                                  hosting::TYPE_LIB_MINOR, lcid, m_typeLib.Out()))) {
            const std::wstring path = theApp.ModulePath();
            const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, m_typeLib.Out());
            if (FAILED(hr)) return hr;
        }
    }
    m_typeLib.CopyTo(lib);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ComPtr<ITypeLib> lib;
    const HRESULT hr = TypeLib(lcid, lib.Out());
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(DispatchGuid(), info);
}

STDMETHODIMP COrdelinCtrlObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                               DISPID* ids) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispatchIdsOfNames(names, count, ids);
}

STDMETHODIMP COrdelinCtrlObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags,
                                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                        UINT* argErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // A message box or the about box may run a message loop: stay alive.
    ComPtr<IUnknown> keepAlive = ComPtr<IUnknown>::Share(m_outer);
    return DispatchInvoke(*m_ctrl, id, flags, params, result, excep, argErr);
}

// ---- class info, connection points -------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    ComPtr<ITypeLib> lib;
    const HRESULT hr = TypeLib(LOCALE_USER_DEFAULT, lib.Out());
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(ToIid(hosting::CONTROL_CLSID), info);
}

STDMETHODIMP COrdelinCtrlObject::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = EventsGuid();
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::EnumConnectionPoints(IEnumConnectionPoints** e) {
    return CreateConnectionPointEnum(m_outer, {&m_eventsPoint, &m_notifyPoint}, e);
}

STDMETHODIMP COrdelinCtrlObject::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (IsEqualIID(riid, EventsGuid()))
        return Hand(&m_eventsPoint, reinterpret_cast<void**>(point));
    if (IsEqualIID(riid, IID_IPropertyNotifySink))
        return Hand(&m_notifyPoint, reinterpret_cast<void**>(point));
    return CONNECT_E_NOCONNECTION;
}

}  // namespace ordelin::com
