// The control object's life on a page: IOleObject, in-place activation in a
// child window of the container's, IOleControl and IViewObject2.
#include "comserver/control_object.h"
#include "comserver/ole_verbs.h"
#include "comserver/text.h"
#include "control/hosting/registration.h"
#include "res/resource.h"

namespace ordelin::com {

// CreateWindowExW looks the class up by this name, so it must be registered under the same name
// before the first activation.
const wchar_t COrdelinCtrlObject::WINDOW_CLASS[] = L"OrdelinCtrlWindow";

namespace {

// The verb of the control's one verb entry: "Properties".
constexpr LONG PROPERTIES_VERB = 1;

}  // namespace

// ---- IOleObject -------------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::SetClientSite(IOleClientSite* site) {
    // Takes a reference on the new site and drops the one on the old; a null site just clears it.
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
    // The window goes first, then the advise sinks hear of the close. The save option is ignored,
    // and the holder exists only if someone called Advise.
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
    // The site passed with the verb wins over the stored one. If both are null, activation answers
    // E_UNEXPECTED.
    IOleClientSite* site = activeSite ? activeSite : m_clientSite.Get();
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
            return InPlaceActivate(site, true);
        case OLEIVERB_INPLACEACTIVATE:
            return InPlaceActivate(site, false);
        case OLEIVERB_HIDE:
            // Hiding gives up the focus role but keeps the window and the in-place site, so a
            // later show reuses them.
            UIDeactivate();
            if (m_hwnd) ShowWindow(m_hwnd, SW_HIDE);
            return S_OK;
        case OLEIVERB_PROPERTIES:
        case PROPERTIES_VERB:
            return ShowPropertyFrame(parent ? parent : m_hwnd);
        case OLEIVERB_OPEN:
        case OLEIVERB_DISCARDUNDOSTATE:
            return E_NOTIMPL;
        default:
            // An unknown positive verb gets a success code, as OLE expects, while an unknown
            // negative one is an error: 7 gives OLEOBJ_S_INVALIDVERB, -9 gives E_NOTIMPL.
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

STDMETHODIMP COrdelinCtrlObject::EnumVerbs(IEnumOLEVERB** verbs) {
    return CreatePropertiesVerbEnum(PROPERTIES_VERB, verbs);
}

STDMETHODIMP COrdelinCtrlObject::Update() { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::IsUpToDate() { return S_OK; }

STDMETHODIMP COrdelinCtrlObject::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

STDMETHODIMP COrdelinCtrlObject::GetUserType(DWORD, LPOLESTR* userType) {
    if (!userType) return E_POINTER;
    *userType = CoTaskStrDup(LoadModuleString(IDS_CONTROL_TYPE_NAME));
    // The caller owns the string and frees it with CoTaskMemFree.
    return *userType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COrdelinCtrlObject::SetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // OLE extents are in HIMETRIC units, 2540 to the inch. Only the stored size changes here; the
    // live window is moved and sized by SetObjectRects, in pixels.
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
    // The holder is made on the first Advise, so the other methods must cope with it being null.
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
    *status = hosting::CONTROL_MISC_STATUS;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// ---- in-place activation ---------------------------------------------------------

HRESULT COrdelinCtrlObject::InPlaceActivate(IOleClientSite* site, bool uiActivate) {
    if (!site) return E_UNEXPECTED;
    // Each stage is skipped when already done, so the call can be repeated: a control that is
    // in-place active but not UI active goes straight on to the last stage.
    if (!m_inPlaceSite) {
        auto inPlace = ComPtr<IOleInPlaceSite>::Query(site, IID_IOleInPlaceSite);
        if (!inPlace) return E_NOINTERFACE;
        // A site refuses with S_FALSE, which is a success code, so a FAILED test would miss it.
        if (inPlace->CanInPlaceActivate() != S_OK) return E_FAIL;
        HRESULT hr = inPlace->OnInPlaceActivate();
        if (FAILED(hr)) return hr;
        // Stored only once the site has accepted, because InPlaceDeactivate takes a set
        // m_inPlaceSite to mean that OnInPlaceDeactivate is owed.
        m_inPlaceSite = inPlace;
    }
    if (!m_hwnd) {
        HWND parent = nullptr;
        if (FAILED(m_inPlaceSite->GetWindow(&parent))) return E_FAIL;
        RECT pos{}, clip{};
        OLEINPLACEFRAMEINFO frameInfo{};
        // The site reads cb to learn which layout of the structure it is filling, so it is set
        // before the call.
        frameInfo.cb = sizeof frameInfo;
        HRESULT hr = m_inPlaceSite->GetWindowContext(m_frame.Out(), m_docWindow.Out(), &pos, &clip,
                                                     &frameInfo);
        if (FAILED(hr)) return hr;
        // The position holds edges, not sizes: left 10 and right 110 make a width of 100. The last
        // argument reaches WindowProc in WM_NCCREATE and ties the window to this object.
        m_hwnd = CreateWindowExW(0, WINDOW_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                 pos.left, pos.top, pos.right - pos.left, pos.bottom - pos.top,
                                 parent, nullptr, theApp.Instance(), this);
        if (!m_hwnd) return HRESULT_FROM_WIN32(GetLastError());
    }
    // Also brings back a window that OLEIVERB_HIDE has hidden.
    ShowWindow(m_hwnd, SW_SHOW);
    if (uiActivate && !m_uiActive) {
        // Set before the container is told, so that an activation it starts from within these
        // calls does not repeat them.
        m_uiActive = true;
        m_inPlaceSite->OnUIActivate();
        if (m_frame) m_frame->SetActiveObject(this, nullptr);
        // A container whose document window is the frame itself gives no separate one, so this
        // pointer may be null.
        if (m_docWindow) m_docWindow->SetActiveObject(this, nullptr);
        // Null says that the control needs no border space for tools, so the frame can keep its
        // own toolbars.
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
    // Must come before the releases below, since it still talks to the frame, the document window
    // and the site.
    UIDeactivate();
    if (m_hwnd) {
        DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
    }
    // The local copy keeps the site alive for the last call. The members are already empty by
    // then, so if the site calls back into InPlaceDeactivate it returns at once.
    ComPtr<IOleInPlaceSite> site = m_inPlaceSite;
    m_inPlaceSite.Reset();
    m_frame.Reset();
    m_docWindow.Reset();
    site->OnInPlaceDeactivate();
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::UIDeactivate() {
    if (!m_uiActive) return S_OK;
    // Cleared first, for the same reason as it is set first on activation: a nested call then
    // finds nothing to do.
    m_uiActive = false;
    if (m_docWindow) m_docWindow->SetActiveObject(nullptr, nullptr);
    if (m_frame) m_frame->SetActiveObject(nullptr, nullptr);
    // FALSE tells the site that no undo state is kept, which agrees with ReactivateAndUndo below.
    if (m_inPlaceSite) m_inPlaceSite->OnUIDeactivate(FALSE);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::SetObjectRects(LPCRECT pos, LPCRECT) {
    if (!pos) return E_POINTER;
    // The clip rectangle is ignored. Without a window there is nothing to move, and the next
    // activation asks the site for its position afresh.
    if (m_hwnd)
        MoveWindow(m_hwnd, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top,
                   TRUE);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::ReactivateAndUndo() { return INPLACE_E_NOTUNDOABLE; }

// S_FALSE means the key was not used, so the container goes on handling it.
STDMETHODIMP COrdelinCtrlObject::TranslateAccelerator(LPMSG) { return S_FALSE; }
STDMETHODIMP COrdelinCtrlObject::OnFrameWindowActivate(BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::OnDocWindowActivate(BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
STDMETHODIMP COrdelinCtrlObject::EnableModeless(BOOL) { return S_OK; }

void COrdelinCtrlObject::Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    DrawControl(dc, client);
    EndPaint(hwnd, &ps);
}

LRESULT CALLBACK COrdelinCtrlObject::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Links the window to its object as early as possible. A message that comes before this finds
    // a null self, hence the checks below.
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
            // The window may be destroyed along with its parent and not by InPlaceDeactivate.
            // Dropping the handle here keeps later calls from using a dead window.
            if (self && self->m_hwnd == hwnd) self->m_hwnd = nullptr;
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- IOleControl -----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetControlInfo(CONTROLINFO* info) {
    // Reports no accelerator table, so the container has no mnemonics to route to the control.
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
    // The same drawing routine as Paint, so the control looks alike whether it has a window or the
    // container draws it.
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
    // One view sink is held at a time: a new one replaces the old, and null ends the connection.
    m_viewSink = ComPtr<IAdviseSink>::Share(sink);
    m_viewAspects = aspects;
    m_viewFlags = flags;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    // Each out pointer may be null when the caller does not want that part. The sink goes out with
    // a reference of its own.
    if (aspects) *aspects = m_viewAspects;
    if (flags) *flags = m_viewFlags;
    if (sink) m_viewSink.CopyTo(sink);
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
    // IViewObject2 and IOleObject report the same stored size; the part index and target device
    // make no difference.
    return GetExtent(aspect, size);
}

}  // namespace ordelin::com
