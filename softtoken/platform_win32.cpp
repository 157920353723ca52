// Windows side of the platform layer: wide-character file calls, LockFileEx,
// MoveFileExW and CNG.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first: the other two need its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <climits>
#include <cstdlib>
#include <memory>

#include "softtoken/platform.h"

namespace ordelin::softtoken::platform {
namespace {

constexpr const char* kStoreFolderName = "OrdelinSoftToken";

std::wstring Widen(const std::string& text, UINT code_page = CP_UTF8) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle Wrap(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// Security attributes that give the current user alone full access (and
// pass that on to what is created inside a folder).
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        UniqueHandle token_owner(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return;
        std::vector<BYTE> info(size);
        if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return;
        LPWSTR sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid))
            return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor_, nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (descriptor_) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null (the default, inherited security) when the descriptor could not be built.
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteAll(HANDLE h, const uint8_t* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
    const std::wstring wide_name = Widen(name);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), &value[0], n);
    value.resize(got < n ? got : 0);
    return Narrow(value);
}

std::string DefaultStoreDir() {
    std::optional<std::string> base = GetEnv("LOCALAPPDATA");
    if (!base || base->empty()) {
        std::optional<std::string> profile = GetEnv("USERPROFILE");
        if (!profile || profile->empty()) return {};
        base = JoinPath(JoinPath(*profile, "AppData"), "Local");
    }
    return JoinPath(*base, kStoreFolderName);
}

std::string PathFromCommandLine(const std::string& arg) { return Narrow(Widen(arg, CP_ACP)); }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || IsSeparator(dir.back())) return dir + name;
    return dir + "\\" + name;
}

bool EnsureDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    const std::wstring wide = Widen(dir);
    if (IsDirectory(wide)) return true;
    const std::string parent = ParentOf(dir);
    // Stop at a drive ("C:") or a share root, which cannot be created.
    if (!parent.empty() && parent.back() != ':' && parent != dir && !EnsureDirectory(parent))
        return false;
    OwnerOnly security;
    if (CreateDirectoryW(wide.c_str(), security.get())) return true;
    return IsDirectory(wide);
}

ReadStatus ReadWholeFile(const std::string& path, size_t max_size, SecureBytes* out) {
    // Share delete access so a writer can rename a new image over this one.
    UniqueHandle file = Wrap(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? ReadStatus::kNotFound
                   : ReadStatus::kError;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return ReadStatus::kError;
    if (static_cast<uint64_t>(size.QuadPart) > max_size) return ReadStatus::kTooLarge;
    out->assign(static_cast<size_t>(size.QuadPart), 0);
    size_t done = 0;
    while (done < out->size()) {
        DWORD got = 0;
        if (!ReadFile(file.get(), out->data() + done, static_cast<DWORD>(out->size() - done), &got,
                      nullptr) ||
            got == 0)
            break;
        done += got;
    }
    out->resize(done);
    return ReadStatus::kOk;
}

bool ReplaceFileAtomically(const std::string& path, const SecureBytes& data) {
    const std::wstring target = Widen(path);
    const std::wstring temp = Widen(path + ".tmp");
    {
        UniqueHandle file = Wrap(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        if (!WriteAll(file.get(), data.data(), data.size()) || !FlushFileBuffers(file.get())) {
            file.reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    // A reader that has the old image open without delete sharing makes the
    // rename fail for a moment: retry briefly.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(5);
    }
    DeleteFileW(temp.c_str());
    return false;
}

RemoveStatus RemoveFile(const std::string& path) {
    if (DeleteFileW(Widen(path).c_str())) return RemoveStatus::kRemoved;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RemoveStatus::kNotFound
                                                                          : RemoveStatus::kError;
}

bool AppendLine(const std::string& path, std::string_view line) {
    UniqueHandle file =
        Wrap(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    std::string text(line);
    text += "\n";
    return WriteAll(file.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void FileLock::Release() {
    if (handle_ != -1) {
        HANDLE h = reinterpret_cast<HANDLE>(handle_);
        OVERLAPPED overlapped{};
        UnlockFileEx(h, 0, 1, 0, &overlapped);
        CloseHandle(h);
    }
    handle_ = -1;
}

std::optional<FileLock> FileLock::Acquire(const std::string& path) {
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OVERLAPPED overlapped{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped)) {
        CloseHandle(h);
        return std::nullopt;
    }
    return FileLock(reinterpret_cast<intptr_t>(h));
}

bool RandomBytes(uint8_t* out, size_t size) {
    return size <= ULONG_MAX && BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t salt_size, uint32_t iterations,
                   uint8_t (&out)[kPinHashLength]) {
    if (pin.size() > ULONG_MAX || salt_size > ULONG_MAX || iterations == 0) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
        return false;
    // CNG wants non-const buffers; it only reads them.
    std::string password(pin);
    uint8_t empty = 0;
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        algorithm, password.empty() ? &empty : reinterpret_cast<PUCHAR>(&password[0]),
        static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt),
        static_cast<ULONG>(salt_size), iterations, out, kPinHashLength, 0);
    SecureWipe(password.data(), password.size());
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return status == 0;
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void PrintError(std::string_view text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace ordelin::softtoken::platform
