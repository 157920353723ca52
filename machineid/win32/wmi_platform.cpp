// WMI objects behind the management-service interfaces. Each wrapper owns one
// COM reference and releases it when destroyed.
#ifndef _WIN32_DCOM
#define _WIN32_DCOM
#endif
#include "machineid/win32/wmi_platform.h"

// windows.h comes first: the COM headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <utility>

namespace ordelin::machineid {
namespace {

// AsWide and FromWide reinterpret pointers without converting anything, which only works while
// both character types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected on Windows");

// The result borrows the string's buffer, so it is valid only while text lives unchanged.
const wchar_t* AsWide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// The length is passed in rather than searched for, so zero characters inside a BSTR do not cut
// the copy short.
std::u16string FromWide(const wchar_t* text, std::size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// One counted reference to a COM interface.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over the caller's reference without AddRef. The destructor's Release balances it, so
    // the caller must not release the pointer as well.
    explicit ComRef(T* adopted) : m_p(adopted) {}
    ~ComRef() {
        if (m_p) m_p->Release();
    }
    // A copy would release the same reference a second time.
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For out-parameters: the slot must be empty.
    T** out() { return &m_p; }
    void** outVoid() { return reinterpret_cast<void**>(&m_p); }

private:
    T* m_p = nullptr;
};

// A BSTR allocated for one call.
class Bstr {
public:
    // SysAllocStringLen copies by count, embedded zeros included, and adds the terminator itself.
    // If allocation fails m_b is null, which SysFreeString accepts.
    explicit Bstr(const std::u16string& text)
        : m_b(::SysAllocStringLen(AsWide(text), static_cast<UINT>(text.size()))) {}
    ~Bstr() { ::SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_b; }

private:
    BSTR m_b;
};

// A VARIANT cleared on every path.
class Variant {
public:
    // VariantInit marks the value VT_EMPTY, so the destructor's VariantClear is valid even when no
    // call ever filled it.
    Variant() { ::VariantInit(&m_v); }
    ~Variant() { ::VariantClear(&m_v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &m_v; }
    const VARIANT& value() const { return m_v; }

private:
    VARIANT m_v;
};

// Text stays text; integer types give their value's low 32 bits; everything
// else (null, empty, arrays, objects) is a null value.
WmiValue ToWmiValue(const VARIANT& v) {
    WmiValue value;
    auto integer = [&value](std::uint32_t bits) {
        value.type = WmiValue::Type::Integer;
        value.bits = bits;
    };
    switch (V_VT(&v)) {
        case VT_BSTR:
            value.type = WmiValue::Type::Text;
            // A null BSTR means an empty string by COM convention, so the value is still Text,
            // with text left at its default.
            if (V_BSTR(&v)) value.text = FromWide(V_BSTR(&v), ::SysStringLen(V_BSTR(&v)));
            break;
        case VT_I4:
            integer(static_cast<std::uint32_t>(V_I4(&v)));
            break;
        case VT_UI4:
            integer(V_UI4(&v));
            break;
        case VT_INT:
            integer(static_cast<std::uint32_t>(V_INT(&v)));
            break;
        case VT_UINT:
            integer(V_UINT(&v));
            break;
        case VT_I2:
            // Signed types are widened through int32 so the sign fills the upper bits: a VT_I2 of
            // -1 gives 0xFFFFFFFF, while a VT_UI2 of 65535 gives 0x0000FFFF.
            integer(static_cast<std::uint32_t>(static_cast<std::int32_t>(V_I2(&v))));
            break;
        case VT_UI2:
            integer(V_UI2(&v));
            break;
        case VT_I1:
            integer(static_cast<std::uint32_t>(static_cast<std::int32_t>(V_I1(&v))));
            break;
        case VT_UI1:
            integer(V_UI1(&v));
            break;
        case VT_BOOL:
            // VARIANT_TRUE is a 16-bit -1, so true gives 0xFFFFFFFF, not 1.
            integer(static_cast<std::uint32_t>(static_cast<std::int32_t>(V_BOOL(&v))));
            break;
        case VT_I8:
            // The upper half is dropped: 0x100000002 gives 2.
            integer(static_cast<std::uint32_t>(V_I8(&v)));
            break;
        case VT_UI8:
            integer(static_cast<std::uint32_t>(V_UI8(&v)));
            break;
        default:
            break;
    }
    return value;
}

class WmiClassObject : public IWmiClassObject {
public:
    explicit WmiClassObject(IWbemClassObject* adopted) : m_object(adopted) {}

    HResult Get(const std::u16string& name, WmiValue& value) override {
        Variant v;
        const HRESULT hr = m_object->Get(AsWide(name), 0, v.get(), nullptr, nullptr);
        // On failure the caller's value keeps what it held; the Variant is cleared either way.
        if (SUCCEEDED(hr)) value = ToWmiValue(v.value());
        return hr;
    }

    bool GetErrorDescription(std::u16string& description) override {
        ComRef<ISupportErrorInfo> support;
        if (FAILED(m_object->QueryInterface(IID_ISupportErrorInfo, support.outVoid())) || !support)
            return false;
        if (FAILED(support->InterfaceSupportsErrorInfo(IID_ISupportErrorInfo))) return false;
        ComRef<IErrorInfo> info;
        // GetErrorInfo returns S_FALSE, a success code, when the thread has no error object, hence
        // the comparison with S_OK. It also takes the object off the thread, so a second call
        // finds nothing until another error is recorded.
        if (::GetErrorInfo(0, info.out()) != S_OK || !info) return false;
        BSTR text = nullptr;
        // Cleared only once an error object is in hand: a false return leaves the caller's string
        // alone, and true with an empty string means the object had no description to give.
        description.clear();
        if (SUCCEEDED(info->GetDescription(&text)) && text)
            description = FromWide(text, ::SysStringLen(text));
        ::SysFreeString(text);
        return true;
    }

private:
    ComRef<IWbemClassObject> m_object;
};

class WmiEnumerator : public IWmiEnumerator {
public:
    explicit WmiEnumerator(IEnumWbemClassObject* adopted) : m_enum(adopted) {}

    HResult Next(std::int32_t timeout, std::uint32_t count,
                 std::unique_ptr<IWmiClassObject>& object, std::uint32_t& returned) override {
        // One slot: the logic never asks for more than one object at a time.
        IWbemClassObject* fetched = nullptr;
        ULONG got = 0;
        // fetched has room for one pointer, so a count of 5 is cut to 1, while 0 is passed on as
        // 0.
        const HRESULT hr = m_enum->Next(timeout, count < 1 ? count : 1, &fetched, &got);
        returned = got;
        // At the end of the results Next returns WBEM_S_FALSE, a success code, with got at 0, and
        // object is left untouched. Callers therefore have to look at returned and not only at the
        // status.
        if (got > 0 && fetched) object = std::make_unique<WmiClassObject>(fetched);
        return hr;
    }

private:
    ComRef<IEnumWbemClassObject> m_enum;
};

class WmiServices : public IWmiServices {
public:
    explicit WmiServices(IWbemServices* adopted) : m_services(adopted) {}

    HResult SetProxyBlanket(const WmiProxyBlanket& b) override {
        // The settings attach to the proxy held in m_services, the one ExecQuery calls through, so
        // they must be made before the query they are meant for. The null identity makes calls use
        // the process's own credentials.
        return ::CoSetProxyBlanket(m_services.get(), b.authnService, b.authzService, nullptr,
                                   b.authnLevel, b.impLevel, nullptr, b.capabilities);
    }

    HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                      std::int32_t flags, std::unique_ptr<IWmiEnumerator>& enumerator) override {
        // ExecQuery only reads these strings; they stay owned here and are freed on return.
        const Bstr bLanguage(language);
        const Bstr bQuery(query);
        IEnumWbemClassObject* raw = nullptr;
        const HRESULT hr =
            m_services->ExecQuery(bLanguage.get(), bQuery.get(), flags, nullptr, &raw);
        if (raw) enumerator = std::make_unique<WmiEnumerator>(raw);
        return hr;
    }

private:
    ComRef<IWbemServices> m_services;
};

// First link of the chain: ConnectServer gives a WmiServices, its ExecQuery a WmiEnumerator, and
// its Next a WmiClassObject. Each wrapper holds its own COM reference, so an earlier one may be
// destroyed while a later one is in use, but all must be gone before the thread uninitialises COM.
class WmiLocator : public IWmiLocator {
public:
    explicit WmiLocator(IWbemLocator* adopted) : m_locator(adopted) {}

    HResult ConnectServer(const std::u16string& ns, std::int32_t securityFlags,
                          std::unique_ptr<IWmiServices>& services) override {
        const Bstr bNamespace(ns);
        IWbemServices* raw = nullptr;
        // Null user and password connect as the current user, and the null locale takes the
        // current one.
        const HRESULT hr = m_locator->ConnectServer(bNamespace.get(), nullptr, nullptr, nullptr,
                                                    securityFlags, nullptr, nullptr, &raw);
        if (raw) services = std::make_unique<WmiServices>(raw);
        return hr;
    }

private:
    ComRef<IWbemLocator> m_locator;
};

}  // namespace

HResult WmiManagementPlatform::CreateLocator(std::unique_ptr<IWmiLocator>& locator) {
    IWbemLocator* raw = nullptr;
    // Without COM initialised on this thread the call fails and raw stays null, so locator is not
    // touched and the status tells why.
    const HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IWbemLocator, reinterpret_cast<void**>(&raw));
    if (raw) locator = std::make_unique<WmiLocator>(raw);
    return hr;
}

std::u16string WmiManagementPlatform::AnsiToWide(const std::string& ansi) const {
    if (ansi.empty()) return std::u16string();
    // The first call only measures. Because the source length is explicit, no terminator is
    // counted, and an empty string had to be handled above since a length of 0 is an error to this
    // function.
    const int length =
        ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    if (length <= 0) return std::u16string();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &wide[0], length);
    return FromWide(wide.data(), wide.size());
}

std::string WmiManagementPlatform::WideToAnsi(const std::u16string& wide) const {
    if (wide.empty()) return std::string();
    // A character the ANSI code page lacks is replaced by a similar or default one, and the null
    // last argument means that the loss is not reported.
    const int length = ::WideCharToMultiByte(CP_ACP, 0, AsWide(wide), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string ansi(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, AsWide(wide), static_cast<int>(wide.size()), &ansi[0], length,
                          nullptr, nullptr);
    return ansi;
}

}  // namespace ordelin::machineid
