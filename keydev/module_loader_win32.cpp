#include <windows.h>

#include <string>

#include "keydev/module_loader.h"
#include "keydev/win32_module_path.h"

namespace ordelin::keydev {

const char KEY_LIBRARY_FILE_NAME[] = "VZ_HARD_API.dll";

std::wstring ModuleFileName(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

namespace {

// Full path of the module (DLL or program) this code is linked into.
std::wstring OwnModulePath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnModulePath), &self))
        return {};
    return ModuleFileName(self);
}

std::wstring Widen(const char* ascii) {
    std::wstring w;
    for (; *ascii; ++ascii) w.push_back(static_cast<unsigned char>(*ascii));
    return w;
}

// Loads by full path; the library's own dependencies come from its folder and
// the default directories. Systems without the search flags get the older
// full-path form, which also leaves the current directory out.
HMODULE LoadByFullPath(const std::wstring& path) {
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!m && GetLastError() == ERROR_INVALID_PARAMETER)
        m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return m;
}

class Win32ModuleLoader final : public IModuleLoader {
public:
    void* Open(const char* bareName) override {
        const std::wstring name = Widen(bareName);
        // 1. Beside the control.
        std::wstring own = OwnModulePath();
        const auto slash = own.find_last_of(L"\\/");
        if (slash != std::wstring::npos) {
            own.resize(slash + 1);
            if (HMODULE m = LoadByFullPath(own + name)) return m;
        }
        // 2. The application's folder, System32 and folders added by the
        //    process; never the current directory.
        if (HMODULE m = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
            return m;
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            // No search flags on this system: System32 by full path.
            std::wstring sys(MAX_PATH, L'\0');
            UINT n = GetSystemDirectoryW(&sys[0], static_cast<UINT>(sys.size()));
            if (n > 0 && n < sys.size()) {
                sys.resize(n);
                return LoadByFullPath(sys + L"\\" + name);
            }
        }
        return nullptr;
    }
    void* Symbol(void* module, const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
    }
    void Release(void* module) override { FreeLibrary(static_cast<HMODULE>(module)); }
};

}  // namespace

std::unique_ptr<IModuleLoader> MakeSystemModuleLoader() {
    return std::make_unique<Win32ModuleLoader>();
}

}  // namespace ordelin::keydev
