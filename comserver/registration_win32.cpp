/*
 * Carries out registration steps on the system registry and the type library API. Keys, names and
 * values arrive as UTF-8 and are widened just before each call, while the module path and resource
 * strings are narrowed on the way out. Failures are reported as false.
 */
#include "comserver/registration_win32.h"

#include <windows.h>

#include "comserver/com_ptr.h"
#include "comserver/guids.h"
#include "comserver/module.h"
#include "comserver/text.h"

namespace ordelin::com {

std::string Win32RegistrationHost::ModulePath() {
    const std::wstring path = theApp.ModulePath();
    return WideToUtf8(path.c_str(), static_cast<int>(path.size()));
}

std::string Win32RegistrationHost::LoadResourceString(std::uint32_t id) {
    const std::wstring text = LoadModuleString(id);
    return WideToUtf8(text.c_str(), static_cast<int>(text.size()));
}

bool Win32RegistrationHost::SetValue(const std::string& key, const std::string& name,
                                     const std::string& value) {
    HKEY hkey = nullptr;
    // Opens the key if it exists and otherwise creates it along with any missing parents.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, Utf8ToWide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &hkey, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring wname = Utf8ToWide(name);
    const std::wstring wvalue = Utf8ToWide(value);
    // A null name addresses the key's default value. The size is in bytes and includes the ending
    // null, as REG_SZ requires: "abc" gives (3 + 1) * 2 = 8.
    const LONG rc = RegSetValueExW(hkey, wname.empty() ? nullptr : wname.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(wvalue.c_str()),
                                   static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(hkey);
    return rc == ERROR_SUCCESS;
}

bool Win32RegistrationHost::DeleteTree(const std::string& key) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, Utf8ToWide(key).c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool Win32RegistrationHost::RegisterTypeLib(const hosting::Guid& libId) {
    // Loading the module's own TYPELIB resource with REGKIND_REGISTER
    // registers it.
    const std::wstring path = theApp.ModulePath();
    ComPtr<ITypeLib> lib;
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, lib.Out()))) return false;
    TLIBATTR* attr = nullptr;
    if (FAILED(lib->GetLibAttr(&attr))) return false;
    // The comparison has to come before ReleaseTLibAttr, which ends the life of attr.
    const bool ours = IsEqualGUID(attr->guid, ToIid(libId));
    lib->ReleaseTLibAttr(attr);
    return ours;
}

bool Win32RegistrationHost::UnregisterTypeLib(const hosting::Guid& libId, std::uint16_t major,
                                              std::uint16_t minor, std::uint32_t lcid) {
#ifdef _WIN64
    // Registrations of a type library are kept apart for 32-bit and 64-bit, so the kind follows
    // the build of this module.
    const SYSKIND kind = SYS_WIN64;
#else
    const SYSKIND kind = SYS_WIN32;
#endif
    return SUCCEEDED(UnRegisterTypeLib(ToIid(libId), major, minor, lcid, kind));
}

}  // namespace ordelin::com
