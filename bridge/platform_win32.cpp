/*
 * Carries out the bridge's platform calls with the Win32 API and the C runtime. Text crosses the
 * border in both directions: UTF-8 arguments go through Wide before a system call, and UTF-16
 * results come back through Utf8. Registry reads, for the machine policy as for default values,
 * share ReadString, while writes and deletes go through SystemRegistry. PrepareToServe has to run
 * before ReadStandardInput, which relies on the binary mode it sets.
 */
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/platform.h"
#include "bridge/win32_text.h"

namespace ordelin::bridge {

namespace {

// The path below HKEY_LOCAL_MACHINE; MachinePolicyValueName spells out the same key and value for
// messages, so they must change together.
const wchar_t MACHINE_POLICY_KEY[] = L"SOFTWARE\\Policies\\Ordelin\\Bridge";
const wchar_t MACHINE_POLICY_VALUE[] = L"Policy";

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    // The first call only measures, the second converts. The length is passed explicitly, so
    // neither count includes a terminating null.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string ErrorText(LSTATUS status) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system allocated this text, so it is copied first and then given back with LocalFree.
    // Its usual line end is trimmed below; a code without a text, say 5, would become "error 5".
    std::string s = text != nullptr ? Utf8(text) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(status) : s;
}

// A string value; nullopt when the key or the value is not there.
std::optional<std::string> ReadString(HKEY root, const std::wstring& key, const wchar_t* value) {
    // The first call gets the size in bytes. A value of another type, such as REG_DWORD, fails
    // here and gives nullopt like a missing one.
    DWORD size = 0;
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Bytes become characters, with one to spare: "abc" and its null take 8 bytes, so the buffer
    // gets 5 characters. A value that outgrows it between the two calls gives nullopt.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return Utf8(buffer.data());
}

HKEY RootOf(Scope s) { return s == Scope::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// An open registry key, closed with its owner.
class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle() {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    // A copy would close the same key twice.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    // For a call that opens a key; use it once per object, since a second key would overwrite the
    // first without closing it.
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

class SystemRegistry : public IRegistry {
public:
    bool SetDefaultValue(Scope root, const std::string& key, const std::string& value,
                         std::string* error) override {
        KeyHandle k;
        // Opens the key or creates it, along with missing parents, and asks for no more than the
        // right to set values.
        LSTATUS s = RegCreateKeyExW(RootOf(root), Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, k.Out(), nullptr);
        if (s == ERROR_SUCCESS) {
            const std::wstring w = Wide(value);
            // A null name means the key's default value. The size is in bytes and counts the null:
            // "abc" is stored as 8.
            s = RegSetValueExW(k.Get(), nullptr, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(w.c_str()),
                               static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
        }
        if (s != ERROR_SUCCESS && error != nullptr) *error = ErrorText(s);
        return s == ERROR_SUCCESS;
    }
    std::optional<std::string> DefaultValue(Scope root, const std::string& key) override {
        return ReadString(RootOf(root), Wide(key), nullptr);
    }
    bool DeleteKey(Scope root, const std::string& key, std::string* error) override {
        // RegDeleteKeyW refuses a key that still has subkeys, so a tree must be deleted from the
        // innermost key outwards.
        const LSTATUS s = RegDeleteKeyW(RootOf(root), Wide(key).c_str());
        // A key that is already gone counts as deleted, so a removal can be repeated.
        if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return true;
        if (error != nullptr) *error = ErrorText(s);
        return false;
    }
};

}  // namespace

bool IsWindowsHost() { return true; }

void PrepareToServe() {
    // In text mode the runtime would turn CR LF into LF on input and LF into CR LF on output,
    // which changes the byte counts.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Kept for the life of the process; a failure leaves the identifiers empty.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

long ReadStandardInput(char* to, std::size_t n) {
    // _read on the binary-mode descriptor: no stdio buffer keeps the bytes.
    const unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
    // _read returns an int, so the chunk is held to 1 GiB; a larger n comes back as a short count
    // and the caller reads on.
    const int got = _read(0, to, chunk);
    return got < 0 ? -1 : static_cast<long>(got);
}

std::string DialogText(const std::string& /*configuredPinentry*/) { return "the program's own"; }

std::size_t HeapBlockSize(void* block) { return _msize(block); }

bool IsAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    // The null token stands for the caller's own. The group must be enabled in it, so an
    // administrator running without elevation gets false, as does a failed check.
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

std::string ExecutablePath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A full buffer means the path was cut off, so only a smaller count is accepted. The size
        // doubles from 260 to 520 and so on up to 33280, where the loop gives up.
        if (n < path.size()) return Utf8(std::wstring(path.data(), n));
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> Environment(const char* name) {
    // The wide lookup keeps characters that the process's ANSI code page could not hold.
    const wchar_t* v = _wgetenv(Wide(name).c_str());
    if (v == nullptr) return std::nullopt;
    return Utf8(v);
}

std::optional<std::string> MachinePolicyValue() {
    return ReadString(HKEY_LOCAL_MACHINE, MACHINE_POLICY_KEY, MACHINE_POLICY_VALUE);
}

const char* MachinePolicyValueName() {
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Ordelin\\Bridge\\Policy";
}

std::unique_ptr<IRegistry> MakeSystemRegistry() { return std::make_unique<SystemRegistry>(); }

}  // namespace ordelin::bridge
