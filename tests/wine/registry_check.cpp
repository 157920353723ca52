// What registration left in the registry: "present" after regsvr32, "absent"
// after regsvr32 /u (every key the module wrote is gone).
//
// usage: registry_check.exe present|absent
#include <windows.h>

#include <string>

#include "check.h"
#include "control/hosting/guid.h"
#include "control/hosting/module_ids.h"

using wine_check::Check;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool KeyExists(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

std::wstring Value(const std::wstring& key, const wchar_t* name = nullptr) {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS)
        return L"<none>";
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ordelin::hosting;
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::wstring ctrl = L"CLSID\\" + Wide(GuidToRegistryString(CONTROL_CLSID));
    const std::wstring page = L"CLSID\\" + Wide(GuidToRegistryString(PROP_PAGE_CLSID));
    const std::wstring libid = Wide(GuidToRegistryString(LIB_ID));
    const std::wstring keys[] = {
        ctrl,
        page,
        L"ORDELIN.OrdelinCtrl.1",
        L"TypeLib\\" + libid,
        L"Interface\\" + Wide(GuidToRegistryString(DISPATCH_IID)),
        L"Interface\\" + Wide(GuidToRegistryString(EVENTS_IID)),
    };
    if (mode == "present") {
        for (const auto& k : keys)
            Check(KeyExists(k), "registered: " + std::string(k.begin(), k.end()));
        const struct {
            std::wstring key;
            const wchar_t* name;
            std::wstring value;
        } values[] = {
            {ctrl, nullptr, L"Ordelin Control"},
            {ctrl + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
            {ctrl + L"\\ProgID", nullptr, L"ORDELIN.OrdelinCtrl.1"},
            {ctrl + L"\\MiscStatus\\1", nullptr, L"131473"},
            {ctrl + L"\\TypeLib", nullptr, libid},
            {ctrl + L"\\Version", nullptr, L"1.0"},
            {L"ORDELIN.OrdelinCtrl.1\\CLSID", nullptr, Wide(GuidToRegistryString(CONTROL_CLSID))},
            {page, nullptr, L"Ordelin Property Page"},
        };
        for (const auto& v : values) {
            const std::wstring got = Value(v.key, v.name);
            Check(got == v.value,
                  "value " + std::string(v.key.begin(), v.key.end()) +
                      (v.name ? " " + std::string(v.name, v.name + wcslen(v.name)) : ""),
                  std::string(got.begin(), got.end()));
        }
        const std::wstring server = Value(ctrl + L"\\InprocServer32");
        Check(server.size() > 12 &&
                  _wcsicmp(server.c_str() + server.size() - 12, L"\\Ordelin.ocx") == 0,
              "InprocServer32 names the module's full path");
        Check(KeyExists(ctrl + L"\\Control") && KeyExists(ctrl + L"\\ToolboxBitmap32"),
              "Control and ToolboxBitmap32 keys");
        Check(KeyExists(L"TypeLib\\" + libid + L"\\1.0"), "type library version 1.0 registered");
        // The type library is registered for the module's own platform: a
        // 64-bit client looks it up under win64.
#ifdef _WIN64
        const std::wstring platform = L"win64";
#else
        const std::wstring platform = L"win32";
#endif
        const std::wstring tlb = Value(L"TypeLib\\" + libid + L"\\1.0\\0\\" + platform);
        Check(tlb.size() > 12 && _wcsicmp(tlb.c_str() + tlb.size() - 12, L"\\Ordelin.ocx") == 0,
              "type library registered for " + std::string(platform.begin(), platform.end()),
              std::string(tlb.begin(), tlb.end()));
    } else if (mode == "absent") {
        for (const auto& k : keys)
            Check(!KeyExists(k), "removed: " + std::string(k.begin(), k.end()));
    } else {
        std::printf("usage: registry_check present|absent\n");
        return 2;
    }
    return wine_check::Summary();
}
