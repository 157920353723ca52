#include "comserver/ole_verbs.h"

#include <new>

#include "comserver/module.h"
#include "comserver/text.h"

namespace ordelin::com {

namespace {

class CEnumVerbs final : public IEnumOLEVERB {
public:
    CEnumVerbs(LONG verb, ULONG at) : m_verb(verb), m_at(at) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumOLEVERB)) {
            *ppv = static_cast<IEnumOLEVERB*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Next(ULONG count, LPOLEVERB out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_at < 1; ++n, ++m_at) {
            out[n].lVerb = m_verb;
            out[n].lpszVerbName = CoTaskStrDup(L"&Properties...");
            if (!out[n].lpszVerbName) return E_OUTOFMEMORY;
            out[n].fuFlags = MF_STRING;
            out[n].grfAttribs = OLEVERBATTRIB_ONCONTAINERMENU;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        m_at += count;
        return m_at <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_at = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumOLEVERB** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) CEnumVerbs(m_verb, m_at);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ModuleObjectCount m_moduleCount;  // may outlive the control that made it
    LONG m_refs = 1;
    LONG m_verb;
    ULONG m_at;
};

}  // namespace

HRESULT CreatePropertiesVerbEnum(LONG verb, IEnumOLEVERB** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) CEnumVerbs(verb, 0);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ordelin::com
