#include "comserver/control_object.h"

#include <oleauto.h>

#include <new>

#include "comserver/dispatch.h"
#include "comserver/guids.h"
#include "comserver/ole_verbs.h"
#include "comserver/text.h"
#include "control/hosting/object_safety.h"
#include "control/hosting/registration.h"
#include "res/resource.h"

namespace ordelin::com {

const wchar_t COrdelinCtrlObject::kWindowClass[] = L"OrdelinCtrlWindow";

namespace {

// One loader for every control of the process: the library binding is
// process-wide and counts the loads made through the same loader.
keydev::IModuleLoader& SharedModuleLoader() {
    static const std::unique_ptr<keydev::IModuleLoader> loader = keydev::MakeSystemModuleLoader();
    return *loader;
}

// The verb of the control's one verb entry: "Properties".
constexpr LONG kPropertiesVerb = 1;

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
      m_eventsPoint(this, m_outer, DIID_DOrdelinEvents()),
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
    COrdelinCtrlObject* owner = Owner();
    const LONG n = InterlockedDecrement(&owner->m_refs);
    if (n == 0) {
        owner->m_refs = 1;  // guards against re-entry during destruction
        delete owner;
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
    if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, DIID_DOrdelin()))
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
        if (FAILED(LoadRegTypeLib(ToIid(hosting::kLibId), hosting::kTypeLibMajor,
                                  hosting::kTypeLibMinor, lcid, m_typeLib.Out()))) {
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
    return lib->GetTypeInfoOfGuid(DIID_DOrdelin(), info);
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

// ---- IOleObject -------------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::SetClientSite(IOleClientSite* site) {
    m_clientSite = ComPtr<IOleClientSite>::Share(site);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    m_clientSite.CopyTo(site);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

STDMETHODIMP COrdelinCtrlObject::Close(DWORD) {
    InPlaceDeactivate();
    if (m_oleAdvise) m_oleAdvise->SendOnClose();
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
STDMETHODIMP COrdelinCtrlObject::GetMoniker(DWORD, DWORD, IMoniker** mk) {
    if (mk) *mk = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP COrdelinCtrlObject::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
STDMETHODIMP COrdelinCtrlObject::GetClipboardData(DWORD, IDataObject** data) {
    if (data) *data = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COrdelinCtrlObject::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG,
                                        HWND parent, LPCRECT) {
    IOleClientSite* site = activeSite ? activeSite : m_clientSite.Get();
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
            return InPlaceActivate(site, true);
        case OLEIVERB_INPLACEACTIVATE:
            return InPlaceActivate(site, false);
        case OLEIVERB_HIDE:
            UIDeactivate();
            if (m_hwnd) ShowWindow(m_hwnd, SW_HIDE);
            return S_OK;
        case OLEIVERB_PROPERTIES:
        case kPropertiesVerb:
            return ShowPropertyFrame(parent ? parent : m_hwnd);
        case OLEIVERB_OPEN:
        case OLEIVERB_DISCARDUNDOSTATE:
            return E_NOTIMPL;
        default:
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

STDMETHODIMP COrdelinCtrlObject::EnumVerbs(IEnumOLEVERB** verbs) {
    return CreatePropertiesVerbEnum(kPropertiesVerb, verbs);
}

STDMETHODIMP COrdelinCtrlObject::Update() { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::IsUpToDate() { return S_OK; }

STDMETHODIMP COrdelinCtrlObject::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

STDMETHODIMP COrdelinCtrlObject::GetUserType(DWORD, LPOLESTR* userType) {
    if (!userType) return E_POINTER;
    *userType = CoTaskStrDup(LoadModuleString(IDS_CONTROL_TYPE_NAME));
    return *userType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COrdelinCtrlObject::SetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    m_state.extentX = size->cx;
    m_state.extentY = size->cy;
    m_dirty = true;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    size->cx = m_state.extentX;
    size->cy = m_state.extentY;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::Advise(IAdviseSink* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    if (!m_oleAdvise) {
        const HRESULT hr = CreateOleAdviseHolder(m_oleAdvise.Out());
        if (FAILED(hr)) return hr;
    }
    return m_oleAdvise->Advise(sink, cookie);
}

STDMETHODIMP COrdelinCtrlObject::Unadvise(DWORD cookie) {
    return m_oleAdvise ? m_oleAdvise->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

STDMETHODIMP COrdelinCtrlObject::EnumAdvise(IEnumSTATDATA** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    return m_oleAdvise ? m_oleAdvise->EnumAdvise(e) : E_FAIL;
}

STDMETHODIMP COrdelinCtrlObject::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = hosting::kControlMiscStatus;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

HRESULT COrdelinCtrlObject::ShowPropertyFrame(HWND parent) {
    IUnknown* objects[] = {m_outer};
    CLSID page = ToIid(hosting::kPropPageClsid);
    const std::wstring caption = LoadModuleString(IDS_CONTROL_TYPE_NAME);
    ComPtr<IUnknown> keepAlive = ComPtr<IUnknown>::Share(m_outer);
    return OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, objects, 1, &page,
                                  GetUserDefaultLCID(), 0, nullptr);
}

// ---- in-place activation ---------------------------------------------------------

HRESULT COrdelinCtrlObject::InPlaceActivate(IOleClientSite* site, bool uiActivate) {
    if (!site) return E_UNEXPECTED;
    if (!m_inPlaceSite) {
        auto inPlace = ComPtr<IOleInPlaceSite>::Query(site, IID_IOleInPlaceSite);
        if (!inPlace) return E_NOINTERFACE;
        if (inPlace->CanInPlaceActivate() != S_OK) return E_FAIL;
        HRESULT hr = inPlace->OnInPlaceActivate();
        if (FAILED(hr)) return hr;
        m_inPlaceSite = inPlace;
    }
    if (!m_hwnd) {
        HWND parent = nullptr;
        if (FAILED(m_inPlaceSite->GetWindow(&parent))) return E_FAIL;
        RECT pos{}, clip{};
        OLEINPLACEFRAMEINFO frameInfo{};
        frameInfo.cb = sizeof frameInfo;
        HRESULT hr = m_inPlaceSite->GetWindowContext(m_frame.Out(), m_docWindow.Out(), &pos, &clip,
                                                     &frameInfo);
        if (FAILED(hr)) return hr;
        m_hwnd = CreateWindowExW(0, kWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                 pos.left, pos.top, pos.right - pos.left, pos.bottom - pos.top,
                                 parent, nullptr, theApp.Instance(), this);
        if (!m_hwnd) return HRESULT_FROM_WIN32(GetLastError());
    }
    ShowWindow(m_hwnd, SW_SHOW);
    if (uiActivate && !m_uiActive) {
        m_uiActive = true;
        m_inPlaceSite->OnUIActivate();
        if (m_frame) m_frame->SetActiveObject(this, nullptr);
        if (m_docWindow) m_docWindow->SetActiveObject(this, nullptr);
        if (m_frame) m_frame->SetBorderSpace(nullptr);
        SetFocus(m_hwnd);
    }
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetWindow(HWND* hwnd) {
    if (!hwnd) return E_POINTER;
    *hwnd = m_hwnd;
    return m_hwnd ? S_OK : E_FAIL;
}

STDMETHODIMP COrdelinCtrlObject::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

STDMETHODIMP COrdelinCtrlObject::InPlaceDeactivate() {
    if (!m_inPlaceSite) return S_OK;
    UIDeactivate();
    if (m_hwnd) {
        DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
    }
    ComPtr<IOleInPlaceSite> site = m_inPlaceSite;
    m_inPlaceSite.Reset();
    m_frame.Reset();
    m_docWindow.Reset();
    site->OnInPlaceDeactivate();
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::UIDeactivate() {
    if (!m_uiActive) return S_OK;
    m_uiActive = false;
    if (m_docWindow) m_docWindow->SetActiveObject(nullptr, nullptr);
    if (m_frame) m_frame->SetActiveObject(nullptr, nullptr);
    if (m_inPlaceSite) m_inPlaceSite->OnUIDeactivate(FALSE);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetObjectRects(LPCRECT pos, LPCRECT) {
    if (!pos) return E_POINTER;
    if (m_hwnd)
        MoveWindow(m_hwnd, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top,
                   TRUE);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::ReactivateAndUndo() { return INPLACE_E_NOTUNDOABLE; }

STDMETHODIMP COrdelinCtrlObject::TranslateAccelerator(LPMSG) { return S_FALSE; }
STDMETHODIMP COrdelinCtrlObject::OnFrameWindowActivate(BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::OnDocWindowActivate(BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::EnableModeless(BOOL) { return S_OK; }

void COrdelinCtrlObject::Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    DrawControl(dc, client);
    EndPaint(hwnd, &ps);
}

LRESULT CALLBACK COrdelinCtrlObject::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<COrdelinCtrlObject*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
        case WM_PAINT:
            if (self) {
                self->Paint(hwnd);
                return 0;
            }
            break;
        case WM_ERASEBKGND:
            return 1;  // the paint fills the whole face
        case WM_NCDESTROY:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            if (self && self->m_hwnd == hwnd) self->m_hwnd = nullptr;
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- IOleControl -----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetControlInfo(CONTROLINFO* info) {
    if (!info) return E_POINTER;
    info->cb = sizeof *info;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}
STDMETHODIMP COrdelinCtrlObject::OnMnemonic(MSG*) { return E_NOTIMPL; }
STDMETHODIMP COrdelinCtrlObject::OnAmbientPropertyChange(DISPID) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::FreezeEvents(BOOL) { return S_OK; }

// ---- IViewObject2 ----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc,
                                      LPCRECTL bounds, LPCRECTL,
                                      BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!bounds) return E_INVALIDARG;
    const RECT rc{bounds->left, bounds->top, bounds->right, bounds->bottom};
    DrawControl(dc, rc);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                             LOGPALETTE** colors) {
    if (!colors) return E_POINTER;
    *colors = nullptr;
    return S_FALSE;
}

STDMETHODIMP COrdelinCtrlObject::Freeze(DWORD, LONG, void*, DWORD* freeze) {
    if (freeze) *freeze = 0;
    return E_NOTIMPL;
}
STDMETHODIMP COrdelinCtrlObject::Unfreeze(DWORD) { return E_NOTIMPL; }

STDMETHODIMP COrdelinCtrlObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
    m_viewSink = ComPtr<IAdviseSink>::Share(sink);
    m_viewAspects = aspects;
    m_viewFlags = flags;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    if (aspects) *aspects = m_viewAspects;
    if (flags) *flags = m_viewFlags;
    if (sink) m_viewSink.CopyTo(sink);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
    return GetExtent(aspect, size);
}

// ---- persistence -----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = ToIid(hosting::kControlClsid);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::IsDirty() { return m_dirty ? S_OK : S_FALSE; }

STDMETHODIMP COrdelinCtrlObject::InitNew() {
    if (m_initialized) return E_UNEXPECTED;
    m_state = hosting::PersistentState{};
    m_initialized = true;
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::Load(LPSTREAM stream) {
    if (!stream) return E_POINTER;
    if (m_initialized) return E_UNEXPECTED;
    std::uint8_t data[hosting::kStreamStateSize];
    ULONG read = 0;
    const HRESULT hr = stream->Read(data, sizeof data, &read);
    if (FAILED(hr)) return hr;
    if (!hosting::LoadFromStream(data, read, m_state)) return STG_E_READFAULT;
    m_initialized = true;
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::Save(LPSTREAM stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    const auto data = hosting::SaveToStream(m_state);
    ULONG written = 0;
    const HRESULT hr = stream->Write(data.data(), static_cast<ULONG>(data.size()), &written);
    if (FAILED(hr)) return hr;
    if (written != data.size()) return STG_E_WRITEFAULT;
    if (clearDirty) m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    size->QuadPart = hosting::kStreamStateSize;
    return S_OK;
}

namespace {

class BagAccess final : public hosting::IPropertyBagAccess {
public:
    BagAccess(IPropertyBag* bag, IErrorLog* log) : m_bag(bag), m_log(log) {}
    bool Read(const std::string& name, std::int32_t& value) override {
        const std::wstring wide = Utf8ToWide(name);
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_I4;
        if (FAILED(m_bag->Read(wide.c_str(), &v, m_log))) return false;
        const HRESULT hr = VariantChangeType(&v, &v, 0, VT_I4);
        if (SUCCEEDED(hr)) value = V_I4(&v);
        VariantClear(&v);
        return SUCCEEDED(hr);
    }
    bool Write(const std::string& name, std::int32_t value) override {
        const std::wstring wide = Utf8ToWide(name);
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_I4;
        V_I4(&v) = value;
        return SUCCEEDED(m_bag->Write(wide.c_str(), &v));
    }

private:
    IPropertyBag* m_bag;
    IErrorLog* m_log;
};

}  // namespace

STDMETHODIMP COrdelinCtrlObject::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    if (m_initialized) return E_UNEXPECTED;
    BagAccess access(bag, log);
    if (!hosting::LoadFromPropertyBag(access, m_state)) return E_FAIL;
    m_initialized = true;
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (!bag) return E_POINTER;
    BagAccess access(bag, nullptr);
    if (!hosting::SaveToPropertyBag(access, m_state)) return E_FAIL;
    if (clearDirty) m_dirty = false;
    return S_OK;
}

// ---- class info, pages, connection points ----------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    ComPtr<ITypeLib> lib;
    const HRESULT hr = TypeLib(LOCALE_USER_DEFAULT, lib.Out());
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(ToIid(hosting::kControlClsid), info);
}

STDMETHODIMP COrdelinCtrlObject::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = DIID_DOrdelinEvents();
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 1;
    pages->pElems[0] = ToIid(hosting::kPropPageClsid);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::EnumConnectionPoints(IEnumConnectionPoints** e) {
    return CreateConnectionPointEnum(m_outer, {&m_eventsPoint, &m_notifyPoint}, e);
}

STDMETHODIMP COrdelinCtrlObject::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (IsEqualIID(riid, DIID_DOrdelinEvents()))
        return Hand(&m_eventsPoint, reinterpret_cast<void**>(point));
    if (IsEqualIID(riid, IID_IPropertyNotifySink))
        return Hand(&m_notifyPoint, reinterpret_cast<void**>(point));
    return CONNECT_E_NOCONNECTION;
}

}  // namespace ordelin::com
