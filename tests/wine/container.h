// The container's side of the conversation with the control: an owning
// interface pointer, a site over one window and a property bag, each just
// enough for what container_test.exe asks of the control.
#ifndef ORDELIN_TESTS_WINE_CONTAINER_H
#define ORDELIN_TESTS_WINE_CONTAINER_H

#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace test_container {

// An interface pointer that releases what it holds.
template <class T>
struct Ptr {
    // Public, so a call can lend the raw pointer to a function that takes the interface, as in
    // psi->Save(stream.p, TRUE), without giving up the reference.
    T* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { Reset(); }
    void Reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Releases the old object before exposing the slot, so one Ptr can be filled repeatedly. The
    // pointer written there is adopted without AddRef, since COM out pointers arrive already
    // counted.
    T** Out() {
        Reset();
        return &p;
    }
    // Serves QueryInterface and CreateInstance, whose void** carries no type: the IID passed
    // alongside has to name T or an interface derived from it.
    void** Void() { return reinterpret_cast<void**>(Out()); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// A minimal site: client site and in-place site over one window.
class Site final : public IOleClientSite, public IOleInPlaceSite {
public:
    explicit Site(HWND hwnd, RECT pos) : m_hwnd(hwnd), m_pos(pos) {}
    // Counters rather than flags, so a notification sent twice fails the checks just as a missing
    // one does.
    int inPlaceActivated = 0, inPlaceDeactivated = 0, uiActivated = 0, uiDeactivated = 0;
    // The initial 1 stands for the test's own hold; a count back at 1 means nobody else holds the
    // site.
    LONG refs = 1;

    // Both bases carry an IUnknown, so each answer picks its base by a cast. IUnknown goes through
    // IOleClientSite every time, which gives the site the single identity pointer COM requires.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite))
            *ppv = static_cast<IOleClientSite*>(this);
        else if (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceSite))
            *ppv = static_cast<IOleInPlaceSite*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the stack

    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** mk) override {
        *mk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** c) override {
        *c = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    STDMETHODIMP GetWindow(HWND* hwnd) override {
        *hwnd = m_hwnd;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override {
        ++inPlaceActivated;
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override {
        ++uiActivated;
        return S_OK;
    }
    // Null frame and document window mean there is nothing to negotiate border space with. The
    // clip equals the position, so no part of the control is cut off.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                  LPRECT clip, LPOLEINPLACEFRAMEINFO) override {
        *frame = nullptr;
        *doc = nullptr;
        *pos = m_pos;
        *clip = m_pos;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override {
        ++uiDeactivated;
        return S_OK;
    }
    STDMETHODIMP OnInPlaceDeactivate() override {
        ++inPlaceDeactivated;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

private:
    HWND m_hwnd;
    RECT m_pos;
};

// A property bag over a short list of 32-bit values.
class Bag final : public IPropertyBag {
public:
    // Tests fill this before a Load and look into it after a Save. Lookups take the first exact,
    // case-sensitive match.
    std::vector<std::pair<std::wstring, LONG>> values;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed numbers, since the bag's lifetime is its scope and not a count; this is also why
    // QueryInterface hands out the pointer without AddRef.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Answers with VT_I4 whatever type the caller put in v. The old content is cleared first so
    // that a string in it isn't leaked, which requires v to be initialised.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
        for (const auto& [n, value] : values)
            if (n == name) {
                VariantClear(v);
                V_VT(v) = VT_I4;
                V_I4(v) = value;
                return S_OK;
            }
        return E_INVALIDARG;
    }
    // A value that won't convert to a 32-bit integer fails the write. The converted copy owns no
    // memory and needs no VariantClear. Names are appended, not replaced, so after a duplicate
    // write Get still returns the earlier value.
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* v) override {
        VARIANT tmp;
        VariantInit(&tmp);
        if (FAILED(VariantChangeType(&tmp, v, 0, VT_I4))) return E_FAIL;
        values.push_back({name, V_I4(&tmp)});
        return S_OK;
    }
    // An absent name gives -12345, a number no test expects, so a property that was not written
    // fails the comparison instead of passing as 0.
    LONG Get(const wchar_t* name) const {
        for (const auto& [n, value] : values)
            if (n == name) return value;
        return -12345;
    }
};

}  // namespace test_container

#endif  // ORDELIN_TESTS_WINE_CONTAINER_H
