// The control object's persistent state (IPersistStreamInit,
// IPersistPropertyBag, IPersistStorage, IPersistMemory) and its property pages
// (ISpecifyPropertyPages, the property frame of the Properties verb). The
// stream, storage and memory forms hold the same bytes; one control is
// initialised once, through whichever interface its container uses.
#include <cstring>

#include "comserver/control_object.h"
#include "comserver/guids.h"
#include "comserver/text.h"
#include "control/hosting/registration.h"
#include "res/resource.h"

namespace ordelin::com {

// ---- persistence -----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = ToIid(hosting::CONTROL_CLSID);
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

HRESULT COrdelinCtrlObject::LoadState(const std::uint8_t* data, std::size_t size, HRESULT refused) {
    if (!hosting::LoadFromStream(data, size, m_state)) return refused;
    m_initialized = true;
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::Load(LPSTREAM stream) {
    if (!stream) return E_POINTER;
    if (m_initialized) return E_UNEXPECTED;
    std::uint8_t data[hosting::STREAM_STATE_SIZE];
    ULONG read = 0;
    const HRESULT hr = stream->Read(data, sizeof data, &read);
    if (FAILED(hr)) return hr;
    return LoadState(data, read, STG_E_READFAULT);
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
    size->QuadPart = hosting::STREAM_STATE_SIZE;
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

namespace {

// The storage form's one stream.
const wchar_t STORAGE_STREAM[] = L"Contents";

}  // namespace

// The control keeps nothing open in a storage between calls, so there is
// nothing to release when the container takes the storage back, nor to
// reopen when it hands over another one.
STDMETHODIMP COrdelinCtrlObject::InitNew(IStorage* storage) {
    if (!storage) return E_POINTER;
    if (m_initialized) return CO_E_ALREADYINITIALIZED;
    return InitNew();
}

STDMETHODIMP COrdelinCtrlObject::Load(IStorage* storage) {
    if (!storage) return E_POINTER;
    if (m_initialized) return CO_E_ALREADYINITIALIZED;
    ComPtr<IStream> stream;
    const HRESULT hr = storage->OpenStream(STORAGE_STREAM, nullptr,
                                           STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Out());
    if (FAILED(hr)) return hr;
    return Load(stream.Get());
}

STDMETHODIMP COrdelinCtrlObject::Save(IStorage* storage, BOOL sameAsLoad) {
    if (!storage) return E_POINTER;
    ComPtr<IStream> stream;
    const HRESULT hr = storage->CreateStream(
        STORAGE_STREAM, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.Out());
    if (FAILED(hr)) return hr;
    return Save(stream.Get(), sameAsLoad);
}

STDMETHODIMP COrdelinCtrlObject::SaveCompleted(IStorage*) { return S_OK; }

STDMETHODIMP COrdelinCtrlObject::HandsOffStorage() { return S_OK; }

STDMETHODIMP COrdelinCtrlObject::Load(LPVOID memory, ULONG size) {
    if (!memory) return E_POINTER;
    if (m_initialized) return E_UNEXPECTED;
    return LoadState(static_cast<const std::uint8_t*>(memory), size, E_FAIL);
}

STDMETHODIMP COrdelinCtrlObject::Save(LPVOID memory, BOOL clearDirty, ULONG size) {
    if (!memory) return E_POINTER;
    const auto data = hosting::SaveToStream(m_state);
    if (size < data.size()) return STG_E_MEDIUMFULL;  // nothing written
    std::memcpy(memory, data.data(), data.size());
    if (clearDirty) m_dirty = false;
    return S_OK;
}

STDMETHODIMP COrdelinCtrlObject::GetSizeMax(ULONG* size) {
    if (!size) return E_POINTER;
    *size = hosting::STREAM_STATE_SIZE;
    return S_OK;
}

// ---- property pages ----------------------------------------------------------------

STDMETHODIMP COrdelinCtrlObject::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 1;
    pages->pElems[0] = ToIid(hosting::PROP_PAGE_CLSID);
    return S_OK;
}

HRESULT COrdelinCtrlObject::ShowPropertyFrame(HWND parent) {
    IUnknown* objects[] = {m_outer};
    CLSID page = ToIid(hosting::PROP_PAGE_CLSID);
    const std::wstring caption = LoadModuleString(IDS_CONTROL_TYPE_NAME);
    ComPtr<IUnknown> keepAlive = ComPtr<IUnknown>::Share(m_outer);
    return OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, objects, 1, &page,
                                  GetUserDefaultLCID(), 0, nullptr);
}

}  // namespace ordelin::com
