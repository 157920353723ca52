// The control as a COM object: the portable COrdelinCtrl behind the interfaces
// a page's container uses to create, initialise, site, activate, draw and
// script a control. Aggregation-aware; every interface but the inner unknown
// delegates its IUnknown to the controlling unknown.
#ifndef ORDELIN_COMSERVER_CONTROL_OBJECT_H
#define ORDELIN_COMSERVER_CONTROL_OBJECT_H

#include <objsafe.h>
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "comserver/com_ptr.h"
#include "comserver/connection_point.h"
#include "comserver/module.h"
#include "comserver/win_platform.h"
#include "control/hosting/persistence.h"
#include "control/ordelin_ctrl.h"
#include "keydev/module_loader.h"
#include "machineid/system_platform.h"

namespace ordelin::com {

class COrdelinCtrlObject final : public IDispatch,
                                 public IOleObject,
                                 public IOleInPlaceObject,
                                 public IOleInPlaceActiveObject,
                                 public IOleControl,
                                 public IViewObject2,
                                 public IPersistStreamInit,
                                 public IPersistPropertyBag,
                                 public IPersistStorage,
                                 public IPersistMemory,
                                 public IProvideClassInfo2,
                                 public ISpecifyPropertyPages,
                                 public IConnectionPointContainer {
public:
    // The class factory's CreateInstance: a new control, aggregated when outer
    // is given (then riid must be IID_IUnknown).
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

    // IUnknown (delegating)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IDispatch, driven by the method table
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR obj) override;
    STDMETHODIMP Close(DWORD saveOption) override;
    STDMETHODIMP SetMoniker(DWORD which, IMoniker* mk) override;
    STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** mk) override;
    STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
    STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* activeSite, LONG index, HWND parent,
                        LPCRECT posRect) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
    STDMETHODIMP Update() override;
    STDMETHODIMP IsUpToDate() override;
    STDMETHODIMP GetUserClassID(CLSID* clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* userType) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** e) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE* pal) override;

    // IOleWindow (for both in-place interfaces)
    STDMETHODIMP GetWindow(HWND* hwnd) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
    // IOleInPlaceObject
    STDMETHODIMP InPlaceDeactivate() override;
    STDMETHODIMP UIDeactivate() override;
    STDMETHODIMP SetObjectRects(LPCRECT pos, LPCRECT clip) override;
    STDMETHODIMP ReactivateAndUndo() override;
    // IOleInPlaceActiveObject
    STDMETHODIMP TranslateAccelerator(LPMSG msg) override;
    STDMETHODIMP OnFrameWindowActivate(BOOL activate) override;
    STDMETHODIMP OnDocWindowActivate(BOOL activate) override;
    STDMETHODIMP ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frame) override;
    STDMETHODIMP EnableModeless(BOOL enable) override;

    // IOleControl
    STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
    STDMETHODIMP OnMnemonic(MSG* msg) override;
    STDMETHODIMP OnAmbientPropertyChange(DISPID id) override;
    STDMETHODIMP FreezeEvents(BOOL freeze) override;

    // IViewObject2
    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target,
                      HDC targetDc, HDC dc, LPCRECTL bounds, LPCRECTL wbounds,
                      BOOL(STDMETHODCALLTYPE* cont)(ULONG_PTR), ULONG_PTR contArg) override;
    STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target,
                             HDC targetDc, LOGPALETTE** colors) override;
    STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) override;
    STDMETHODIMP Unfreeze(DWORD freeze) override;
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* target, LPSIZEL size) override;

    // IPersist (for every persistence interface)
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    // IsDirty, and InitNew() of the stream, bag and memory forms, serve every
    // interface that declares them.
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP InitNew() override;
    // IPersistStreamInit
    STDMETHODIMP Load(LPSTREAM stream) override;
    STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
    // IPersistPropertyBag
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;
    // IPersistStorage: the stream form in the storage's stream "Contents"
    STDMETHODIMP InitNew(IStorage* storage) override;
    STDMETHODIMP Load(IStorage* storage) override;
    STDMETHODIMP Save(IStorage* storage, BOOL sameAsLoad) override;
    STDMETHODIMP SaveCompleted(IStorage* storage) override;
    STDMETHODIMP HandsOffStorage() override;
    // IPersistMemory: the stream form in a block of the caller's memory
    STDMETHODIMP Load(LPVOID memory, ULONG size) override;
    STDMETHODIMP Save(LPVOID memory, BOOL clearDirty, ULONG size) override;
    STDMETHODIMP GetSizeMax(ULONG* size) override;

    // IProvideClassInfo2
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** e) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // The in-place window's procedure (registered by the module).
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static const wchar_t WINDOW_CLASS[];

private:
    explicit COrdelinCtrlObject(IUnknown* outer);
    ~COrdelinCtrlObject();

    // The non-delegating unknown: identity and lifetime of the object.
    struct XInnerUnknown : IUnknown {
        explicit XInnerUnknown(COrdelinCtrlObject* o) : owner(o) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        COrdelinCtrlObject* Owner() { return owner; }
        COrdelinCtrlObject* owner;
    };

    // The control's safety declaration; IUnknown goes to the control.
    struct XObjectSafety : IObjectSafety {
        explicit XObjectSafety(COrdelinCtrlObject* o) : owner(o) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        STDMETHODIMP GetInterfaceSafetyOptions(REFIID riid, DWORD* supported,
                                               DWORD* enabled) override;
        STDMETHODIMP SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;
        COrdelinCtrlObject* Owner() { return owner; }
        COrdelinCtrlObject* owner;
    };

    HRESULT InternalQueryInterface(REFIID riid, void** ppv);
    HRESULT TypeLib(LCID lcid, ITypeLib** lib);
    HRESULT InPlaceActivate(IOleClientSite* site, bool uiActivate);
    HRESULT ShowPropertyFrame(HWND parent);
    // Takes the stream form's bytes as the loaded state.
    HRESULT LoadState(const std::uint8_t* data, std::size_t size, HRESULT refused);
    void Paint(HWND hwnd);
    HWND OwnerWindow() const { return m_hwnd; }

    ModuleObjectCount m_moduleCount;
    LONG m_refs = 1;
    XInnerUnknown m_inner;
    XObjectSafety m_safety;
    IUnknown* m_outer;  // the controlling unknown: the aggregate's, or &m_inner

    // The platform the portable control runs on; declared before it.
    WinMessageBox m_messageBox;
    std::unique_ptr<machineid::IManagementPlatform> m_management;
    std::optional<ordelin::COrdelinCtrl> m_ctrl;

    ComPtr<ITypeLib> m_typeLib;
    ComPtr<IOleClientSite> m_clientSite;
    ComPtr<IOleAdviseHolder> m_oleAdvise;
    ComPtr<IAdviseSink> m_viewSink;
    DWORD m_viewAspects = 0, m_viewFlags = 0;
    ComPtr<IOleInPlaceSite> m_inPlaceSite;
    ComPtr<IOleInPlaceFrame> m_frame;
    ComPtr<IOleInPlaceUIWindow> m_docWindow;
    HWND m_hwnd = nullptr;
    bool m_uiActive = false;

    hosting::PersistentState m_state;
    bool m_initialized = false;  // loaded or initialised new
    bool m_dirty = false;

    CConnectionPoint m_eventsPoint;
    CConnectionPoint m_notifyPoint;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_CONTROL_OBJECT_H
