/*
 * Lists a single verb through the standard COM enumerator. The whole state is the verb number and
 * a position, where 0 means the entry is still to come and 1 or more means the end.
 */
#include "comserver/ole_verbs.h"

#include <new>

#include "comserver/com_object.h"
#include "comserver/text.h"

namespace ordelin::com {

namespace {

class CEnumVerbs final : public CSingleInterfaceObject<CEnumVerbs, IEnumOLEVERB, IID_IEnumOLEVERB> {
public:
    CEnumVerbs(LONG verb, ULONG at) : m_verb(verb), m_at(at) {}

    STDMETHODIMP Next(ULONG count, LPOLEVERB out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        // From the start, Next(2) fills one entry and returns S_FALSE with a count of 1. The
        // caller owns the name and frees it with CoTaskMemFree.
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
        // From the start, Skip(1) is S_OK and Skip(2) is S_FALSE.
        return m_at <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_at = 0;
        return S_OK;
    }
    // The copy continues from the current position, not from the start.
    STDMETHODIMP Clone(IEnumOLEVERB** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) CEnumVerbs(m_verb, m_at);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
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
