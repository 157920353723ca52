// Connection points of the control: the (empty) event interface and property
// change notifications. The control fires neither, but hosts expect to find
// and advise them. A point's lifetime is its container's.
#ifndef ORDELIN_COMSERVER_CONNECTION_POINT_H
#define ORDELIN_COMSERVER_CONNECTION_POINT_H

#include <ocidl.h>
#include <windows.h>

#include <vector>

namespace ordelin::com {

class CConnectionPoint final : public IConnectionPoint {
public:
    // owner: the container's controlling unknown, which counts references.
    CConnectionPoint(IConnectionPointContainer* container, IUnknown* owner, const IID& iid)
        : m_container(container), m_owner(owner), m_iid(iid) {}
    ~CConnectionPoint() { UnadviseAll(); }
    CConnectionPoint(const CConnectionPoint&) = delete;
    CConnectionPoint& operator=(const CConnectionPoint&) = delete;

    void UnadviseAll();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** c) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** e) override;

private:
    struct Sink {
        DWORD cookie;
        IUnknown* sink;
    };
    IConnectionPointContainer* m_container;
    IUnknown* m_owner;
    IID m_iid;
    std::vector<Sink> m_sinks;
    DWORD m_nextCookie = 1;
};

// An enumerator over a fixed list of connection points of one container.
HRESULT CreateConnectionPointEnum(IUnknown* owner, std::vector<IConnectionPoint*> points,
                                  IEnumConnectionPoints** out);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_CONNECTION_POINT_H
