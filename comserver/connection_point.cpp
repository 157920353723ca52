/*
 * Keeps the list of sinks a host has connected to one interface of the control, and hands out
 * enumerators over the control's connection points. Advise asks a sink for the point's interface
 * and stores that reference under a cookie; Unadvise finds the cookie and gives the reference
 * back. Points count no references of their own but pass them to the owner, so holding a point
 * keeps the whole control alive. The enumerator likewise holds the owner, and that covers the
 * plain point pointers it carries.
 */
#include "comserver/connection_point.h"

#include <olectl.h>

#include <new>

#include "comserver/com_object.h"
#include "comserver/com_ptr.h"

namespace ordelin::com {

void CConnectionPoint::UnadviseAll() {
    for (auto& s : m_sinks) s.sink->Release();
    m_sinks.clear();
}

STDMETHODIMP CConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

STDMETHODIMP CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** c) {
    if (!c) return E_POINTER;
    *c = m_container;
    m_container->AddRef();
    return S_OK;
}

STDMETHODIMP CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IUnknown* typed = nullptr;
    // On success this reference belongs to the list, until Unadvise or UnadviseAll releases it.
    if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&typed))) || !typed)
        return CONNECT_E_CANNOTCONNECT;
    try {
        // The cookie number advances only after the sink is stored. Numbering starts at 1, which
        // leaves the 0 set above to mean no connection.
        m_sinks.push_back({m_nextCookie, typed});
    } catch (const std::bad_alloc&) {
        typed->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = m_nextCookie++;
    return S_OK;
}

STDMETHODIMP CConnectionPoint::Unadvise(DWORD cookie) {
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
        if (it->cookie == cookie) {
            IUnknown* sink = it->sink;
            // The entry leaves the list before the sink is released, since Release can run the
            // sink's own code, which may call back into this point.
            m_sinks.erase(it);
            sink->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP CConnectionPoint::EnumConnections(IEnumConnections** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    return E_NOTIMPL;
}

namespace {

class CEnumConnectionPoints final
    : public CSingleInterfaceObject<CEnumConnectionPoints, IEnumConnectionPoints,
                                    IID_IEnumConnectionPoints> {
public:
    CEnumConnectionPoints(IUnknown* owner, std::vector<IConnectionPoint*> points, size_t at)
        : m_owner(ComPtr<IUnknown>::Share(owner)), m_points(std::move(points)), m_at(at) {}

    STDMETHODIMP Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
        // Without fetched the caller could not learn how many came back, so it may be null only
        // when at most one is asked for.
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_at < m_points.size(); ++n, ++m_at) {
            out[n] = m_points[m_at];
            out[n]->AddRef();
        }
        if (fetched) *fetched = n;
        // A short batch is S_FALSE: with two points, Next(3) from the start stores two and reports
        // 2.
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        m_at += count;
        // Stops at the end: with two points and the position at 1, Skip(5) reaches 6, is set back
        // to 2 and returns S_FALSE.
        if (m_at > m_points.size()) {
            m_at = m_points.size();
            return S_FALSE;
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_at = 0;
        return S_OK;
    }
    // The copy starts at the current position and takes its own reference on the owner.
    STDMETHODIMP Clone(IEnumConnectionPoints** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) CEnumConnectionPoints(m_owner.Get(), m_points, m_at);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ComPtr<IUnknown> m_owner;  // keeps the points' container alive
    std::vector<IConnectionPoint*> m_points;
    size_t m_at;
};

}  // namespace

// The enumerator is born with one reference, which passes to the caller, so no AddRef is needed
// here.
HRESULT CreateConnectionPointEnum(IUnknown* owner, std::vector<IConnectionPoint*> points,
                                  IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    try {
        *out = new CEnumConnectionPoints(owner, std::move(points), 0);
    } catch (const std::bad_alloc&) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace ordelin::com
