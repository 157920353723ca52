// A minimal owning interface pointer: releases what it holds.
#ifndef ORDELIN_COMSERVER_COM_PTR_H
#define ORDELIN_COMSERVER_COM_PTR_H

#include <unknwn.h>

#include <utility>

namespace ordelin::com {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes a reference the caller already owns.
    static ComPtr Attach(T* p) {
        ComPtr c;
        c.m_p = p;
        return c;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* p) {
        if (p) p->AddRef();
        return Attach(p);
    }
    // QueryInterface from any interface; empty when it is not offered.
    template <class U>
    static ComPtr Query(U* from, REFIID iid) {
        T* p = nullptr;
        if (from) from->QueryInterface(iid, reinterpret_cast<void**>(&p));
        return Attach(p);
    }

    void Reset() {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    // For out parameters: releases what is held first.
    T** Out() {
        Reset();
        return &m_p;
    }
    // Hands a new reference to an out parameter.
    void CopyTo(T** out) const {
        if (m_p) m_p->AddRef();
        *out = m_p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_COM_PTR_H
