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
#include <aclapi.h>
// clang-format on
// The store folder's method, not the system's A/W macro.
#undef ReplaceFile

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "softtoken/platform.h"

namespace ordelin::softtoken::platform {
namespace {

// Implements the same platform services on Windows, where the store's files are opened by full
// path. Text is UTF-8 outside and widened just before a system call. StoreFolder::Open creates
// missing folders with an OwnerOnly access list, then has CheckFolderSecurity judge the folder's
// owner and access list. Handles from CreateFileW go through Wrap into UniqueHandle, and ReadFile,
// OverwriteFile and Lock pass theirs to CheckPlainFile before use. ReplaceFile writes a temporary
// file and moves it over the target. Lock and FileLock::Release must name the same byte range, and
// random bytes and the PIN hash come from CNG.
constexpr const char* STORE_FOLDER_NAME = "OrdelinSoftToken";

// The first call measures and the second converts. The length is passed explicitly, so the result
// counts no terminator. Empty text returns early because the system call rejects a length of 0; a
// failed conversion also gives an empty string.
std::wstring Widen(const std::string& text, UINT codePage = CP_UTF8) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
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

// CreateFileW reports failure with INVALID_HANDLE_VALUE, which is not null. Turning it into null
// lets callers test the UniqueHandle with a plain "if (!file)".
UniqueHandle Wrap(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// Security attributes that give the current user alone full access (and
// pass that on to what is created inside a folder).
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        // Closes the token on every return below. A return before the descriptor is built leaves
        // m_descriptor null, and Get then yields null.
        UniqueHandle tokenOwner(token);
        DWORD size = 0;
        // This call is expected to fail: without a buffer it just delivers the size needed. The
        // second call fills a buffer of that size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return;
        std::vector<BYTE> info(size);
        if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return;
        LPWSTR sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid))
            return;
        // The text describes a protected access list ("D:P"), which takes over no entries from the
        // parent folder. Its single entry allows (A) full file access (FA) to the user's SID, and
        // OICI passes it on to files and subfolders.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &m_descriptor, nullptr))
            m_descriptor = nullptr;
        m_attributes.nLength = sizeof m_attributes;
        // m_attributes points at the descriptor and does not own it. The descriptor is allocated
        // by the conversion above and freed in the destructor, so the object must outlive the call
        // that uses Get.
        m_attributes.lpSecurityDescriptor = m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (m_descriptor) LocalFree(m_descriptor);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null (the default, inherited security) when the descriptor could not be built.
    SECURITY_ATTRIBUTES* Get() { return m_descriptor ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\a\b" gives "C:\a", and "C:\a" gives "C:" without a separator. A path with no separator gives
// an empty string, where the POSIX version gives ".". EnsureDirectory stops at both results.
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
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 0x10000000
        // bytes (256 MiB): 600 MiB are written as 256, 256 and 88.
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A successful call that wrote nothing also counts as failure; otherwise the loop would
        // not end.
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
    const std::wstring wideName = Widen(name);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    // Zero alone does not tell an unset variable from another outcome, so the last error decides:
    // unset gives nullopt, anything else an empty string.
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    // The measuring call counts the terminator and the filling call does not: for "abc" n is 4 and
    // got is 3, so the value is cut to 3 characters. If the variable grew between the calls, got
    // is not below n and the result is empty.
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wideName.c_str(), &value[0], n);
    value.resize(got < n ? got : 0);
    return Narrow(value);
}

std::string DefaultStoreDir() {
    std::optional<std::string> base = GetEnv("LOCALAPPDATA");
    // An empty variable is treated like an unset one. The fallback builds AppData\Local under the
    // user's profile, and without a profile the empty result makes Open fail.
    if (!base || base->empty()) {
        std::optional<std::string> profile = GetEnv("USERPROFILE");
        if (!profile || profile->empty()) return {};
        base = JoinPath(JoinPath(*profile, "AppData"), "Local");
    }
    return JoinPath(*base, STORE_FOLDER_NAME);
}

// The argument goes from the ANSI code page to UTF-16 and from there to UTF-8, the form the other
// functions here expect.
std::string PathFromCommandLine(const std::string& arg) { return Narrow(Widen(arg, CP_ACP)); }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || IsSeparator(dir.back())) return dir + name;
    return dir + "\\" + name;
}

namespace {

// Creates dir and any missing parents, each for the current user alone.
bool EnsureDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    const std::wstring wide = Widen(dir);
    // An existing folder ends the recursion and keeps the access list it has; the owner-only list
    // goes to folders created here.
    if (IsDirectory(wide)) return true;
    const std::string parent = ParentOf(dir);
    // Stop at a drive ("C:") or a share root, which cannot be created.
    if (!parent.empty() && parent.back() != ':' && parent != dir && !EnsureDirectory(parent))
        return false;
    OwnerOnly security;
    // Creation fails if another process made the folder after the test above, so the last line
    // looks again before it reports failure.
    if (CreateDirectoryW(wide.c_str(), security.Get())) return true;
    return IsDirectory(wide);
}

}  // namespace

namespace {

// The system's message ends in a full stop and a line break, which are cut off so that the text
// fits inside a longer line: "Access is denied." becomes "Access is denied". A code without a
// message is given as "error" and its number.
std::string SystemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                             wide.back() == L'.'))
        wide.pop_back();
    if (wide.empty()) return "error " + std::to_string(error);
    return Narrow(wide);
}

IoResult Failure(IoStatus status, std::string reason) { return {status, std::move(reason)}; }

// Takes the error code as a value, so a caller that cleans up first has to fetch GetLastError
// before that, as WriteTemporary does. Lock and sharing violations become Busy because another
// holder of the file causes them.
IoResult FromError(const std::string& path, DWORD error) {
    const std::string reason = path + ": " + SystemText(error);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return Failure(IoStatus::NotFound, reason);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION)
        return Failure(IoStatus::Busy, reason);
    return Failure(IoStatus::Error, reason);
}

// A store file must be a plain file on disk: no link or junction, no
// folder, no device or pipe.
IoResult CheckPlainFile(const std::string& path, HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    // The type is tested first: the information call is meant for files on disk, and a pipe or
    // console is refused without it.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info))
        return Failure(IoStatus::Unsafe, path + ": not a regular file");
    // This sees a link because ReadFile, OverwriteFile and Lock open with
    // FILE_FLAG_OPEN_REPARSE_POINT. Without that flag the open would follow the link, and the
    // attributes would be those of its target.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Failure(IoStatus::Unsafe, path + ": is a link");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Failure(IoStatus::Unsafe, path + ": not a regular file");
    return {};
}

// Reads the SID of the process's user from its token. Sid points into m_buffer and is valid as
// long as the object lives. An empty buffer means that the user could not be determined, and Sid
// is then null.
class CurrentUser {
public:
    CurrentUser() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        UniqueHandle owner(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return;
        m_buffer.resize(size);
        // Cleared on failure so that Sid returns null and does not read a buffer that was never
        // filled in.
        if (!GetTokenInformation(token, TokenUser, m_buffer.data(), size, &size)) m_buffer.clear();
    }
    PSID Sid() const {
        return m_buffer.empty() ? nullptr
                                : reinterpret_cast<const TOKEN_USER*>(m_buffer.data())->User.Sid;
    }

private:
    std::vector<uint8_t> m_buffer;
};

// The system, the administrators and the folder's own user may write it.
bool TrustedWriter(PSID sid, PSID user) {
    // With a null user, just the well-known identities match. The creator-owner SID is a
    // placeholder in access lists for whoever creates an object, not an account of its own.
    return (user && EqualSid(sid, user)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// As ssh checks its folder: it must belong to the current user (or the
// administrators) and no one else may add, remove or change its files.
// A folder whose security cannot be read at all is taken as it is.
IoResult CheckFolderSecurity(const std::string& path, const std::wstring& wide) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    // owner and dacl point into the descriptor, so it has to stay allocated until the checks are
    // done; keep frees it on every return.
    std::unique_ptr<void, decltype(&LocalFree)> keep(descriptor, &LocalFree);
    const CurrentUser user;
    if (owner && !TrustedWriter(owner, user.Sid()))
        return Failure(IoStatus::Unsafe, path + ": belongs to another user");
    // A missing access list grants everyone full access. An empty one is the opposite: it grants
    // nothing, and with AceCount 0 it passes the loop below.
    if (dacl == nullptr)
        return Failure(IoStatus::Unsafe, path + ": anyone may write it (no access list)");
    // Besides writing and adding files, this covers deleting entries from the folder. Changing the
    // access list or the owner counts too, because whoever may do that can grant themselves the
    // rest.
    constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                   WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An inherit-only entry has no effect on the folder itself, and a deny entry gives nobody
        // a right.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // The SID is stored inside the entry and starts at the SidStart field, so its address is
        // taken and nothing is copied.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & WRITE_RIGHTS) && !TrustedWriter(sid, user.Sid()))
            return Failure(IoStatus::Unsafe, path + ": writable by other users");
    }
    return {};
}

std::string HexName(const uint8_t* data, size_t size) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 0x3a becomes "3a", so 8 bytes give 16 characters.
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

}  // namespace

struct StoreFolder::Handle {
    std::wstring dir;
};

StoreFolder::StoreFolder(std::string path, std::unique_ptr<Handle> handle)
    : m_path(std::move(path)), m_handle(std::move(handle)) {}
StoreFolder::StoreFolder(StoreFolder&& other) noexcept = default;
StoreFolder& StoreFolder::operator=(StoreFolder&& other) noexcept = default;
StoreFolder::~StoreFolder() = default;

std::string StoreFolder::FilePath(const std::string& name) const { return JoinPath(m_path, name); }

// Creates, then checks, and fills *out as the last step, so a failure leaves it untouched. The
// security check also applies to a folder that existed before, whose access list was not set here.
IoResult StoreFolder::Open(const std::string& dir, bool create, std::optional<StoreFolder>* out) {
    if (dir.empty()) return Failure(IoStatus::Error, "no store folder");
    if (create && !EnsureDirectory(dir)) return FromError(dir, GetLastError());
    const std::wstring wide = Widen(dir);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // The error code tells a missing folder (NotFound) from one that cannot be examined.
    if (attributes == INVALID_FILE_ATTRIBUTES) return FromError(dir, GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Failure(IoStatus::Error, dir + ": not a folder");
    if (IoResult check = CheckFolderSecurity(dir, wide); !check.Ok()) return check;
    auto handle = std::make_unique<Handle>();
    handle->dir = wide;
    out->emplace(StoreFolder(dir, std::move(handle)));
    return {};
}

// ownerOnly adds nothing here: who may open the store's files is settled by
// the access lists they inherit from the folder.
IoResult StoreFolder::ReadFile(const std::string& name, size_t maxSize, SecureBytes* out,
                               bool) const {
    const std::string path = FilePath(name);
    // Share delete access so a writer can rename a new image over this one.
    UniqueHandle file = Wrap(CreateFileW(
        Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return FromError(path, GetLastError());
    if (IoResult check = CheckPlainFile(path, file.get()); !check.Ok()) return check;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0)
        return FromError(path, GetLastError());
    // Compared before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(size.QuadPart) > maxSize)
        return Failure(IoStatus::TooLarge, path + ": too large");
    out->assign(static_cast<size_t>(size.QuadPart), 0);
    size_t done = 0;
    while (done < out->size()) {
        DWORD got = 0;
        // The leading :: selects the system function; without it the name would mean this method.
        if (!::ReadFile(file.get(), out->data() + done, static_cast<DWORD>(out->size() - done),
                        &got, nullptr))
            return FromError(path, GetLastError());
        // The file ended before the size seen above. The resize below cuts the buffer to what was
        // read, so no zeros from the assign are left at its end.
        if (got == 0) break;
        done += got;
    }
    out->resize(done);
    return {};
}

IoResult StoreFolder::WriteTemporary(const std::string& name, const SecureBytes& data,
                                     std::string* temp) const {
    uint8_t nonce[8];
    if (!RandomBytes(nonce, sizeof nonce))
        return Failure(IoStatus::Error, FilePath(name) + ": no random bytes for a temporary name");
    // name and ".tmp." form the fixed front part, which a prefix given to RemoveLeftovers can
    // match; the 16 random digits keep concurrent writers apart.
    const std::string tempName = name + ".tmp." + HexName(nonce, sizeof nonce);
    const std::wstring wide = Widen(FilePath(tempName));
    // CREATE_NEW never opens what is already there, a planted link included.
    UniqueHandle file = Wrap(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return FromError(FilePath(tempName), GetLastError());
    // Flushed before RenameOver gives the file its final name, so that the name does not get to
    // refer to data still held in memory.
    if (!WriteAll(file.get(), data.data(), data.size()) || !FlushFileBuffers(file.get())) {
        // Fetched first, since closing and deleting may change the last error. The handle must be
        // closed before the deletion: the file was opened without any sharing, and an open handle
        // would block it.
        const DWORD error = GetLastError();
        file.reset();
        DeleteFileW(wide.c_str());
        return FromError(FilePath(name), error);
    }
    *temp = tempName;
    return {};
}

IoResult StoreFolder::RenameOver(const std::string& temp, const std::string& name) const {
    const std::wstring source = Widen(FilePath(temp));
    const std::wstring target = Widen(FilePath(name));
    // A reader that has the old image open without delete sharing makes the
    // rename fail for a moment: retry briefly.
    DWORD error = ERROR_SUCCESS;
    // At most 100 attempts with 5 ms between them, so a target that stays blocked is given up
    // after roughly half a second or more. Errors other than the two tested here end the loop at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(5);
    }
    // Removes the temporary file after the last failed attempt; the target keeps its old content.
    DeleteFileW(source.c_str());
    return FromError(FilePath(name), error);
}

// WriteTemporary and RenameOver each remove the temporary file when they fail, so nothing is left
// to clean up here.
IoResult StoreFolder::ReplaceFile(const std::string& name, const SecureBytes& data) const {
    std::string temp;
    if (IoResult written = WriteTemporary(name, data, &temp); !written.Ok()) return written;
    return RenameOver(temp, name);
}

IoResult StoreFolder::OverwriteFile(const std::string& name, size_t offset, const SecureBytes& data,
                                    bool durable) const {
    const std::string path = FilePath(name);
    UniqueHandle file = Wrap(CreateFileW(
        Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return FromError(path, GetLastError());
    if (IoResult check = CheckPlainFile(path, file.get()); !check.Ok()) return check;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) return FromError(path, GetLastError());
    // The end of the range is computed in 64 bits. With a file of 100 bytes, 4 bytes at offset 96
    // are accepted and 5 are refused, so an overwrite does not lengthen the file.
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) < uint64_t{offset} + data.size())
        return Failure(IoStatus::Error, path + ": shorter than expected");
    // On a handle opened for synchronous use, OVERLAPPED just carries the position, split into two
    // halves: offset 0x100000010 becomes Offset 0x10 and OffsetHigh 1. No separate seek is needed.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(uint64_t{offset} >> 32);
    DWORD written = 0;
    // The data goes out in a single call, so its size must fit the 32-bit count, and a short write
    // is treated as an error.
    if (data.size() > MAXDWORD ||
        !WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, &at) ||
        written != data.size())
        return FromError(path, GetLastError());
    if (durable && !FlushFileBuffers(file.get())) return FromError(path, GetLastError());
    return {};
}

IoResult StoreFolder::RemoveFile(const std::string& name) const {
    if (DeleteFileW(Widen(FilePath(name)).c_str())) return {};
    return FromError(FilePath(name), GetLastError());
}

// Each prefix becomes a search pattern such as "name.tmp.*". An empty prefix would match every
// file in the folder. A temporary file waiting for its rename matches too, so callers have to keep
// writers out.
void StoreFolder::RemoveLeftovers(const std::vector<std::string>& prefixes) const {
    for (const std::string& prefix : prefixes) {
        WIN32_FIND_DATAW found;
        const std::wstring pattern = Widen(FilePath(prefix + "*"));
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            // The search yields bare names, so the folder is put in front again. The result is
            // ignored, and DeleteFileW does not remove folders.
            DeleteFileW(Widen(FilePath(Narrow(found.cFileName))).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
}

bool StoreFolder::Exists(const std::string& name) const {
    // Files, folders and links all count. Any failure to read the attributes gives false, not just
    // a missing name.
    return GetFileAttributesW(Widen(FilePath(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool StoreFolder::Holds(const std::string&, const FileLock&) const {
    return true;  // an open lock file cannot be removed or replaced (no delete sharing)
}

IoResult StoreFolder::Lock(const std::string& name, std::chrono::milliseconds wait,
                           const Pause& pause, std::optional<FileLock>* out) const {
    const std::string path = FilePath(name);
    // Without delete sharing, nobody can remove or replace the lock file
    // while it is open.
    UniqueHandle file = Wrap(CreateFileW(
        Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return FromError(path, GetLastError());
    if (IoResult check = CheckPlainFile(path, file.get()); !check.Ok()) return check;
    // Measured on the steady clock, so a change of the system time neither shortens nor extends
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED overlapped{};
        // Locks one byte at offset 0. The range may lie beyond the end of the file, so an empty
        // lock file works. Failing at once leaves the waiting to pause, which lets other threads
        // run.
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &overlapped)) {
            // release hands the handle to the FileLock, which unlocks and closes it; on the other
            // return paths UniqueHandle closes it.
            out->emplace(FileLock(reinterpret_cast<intptr_t>(file.release())));
            return {};
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return FromError(path, error);
        // Tested after an attempt, so a wait of 0 still tries once before it reports Busy.
        if (std::chrono::steady_clock::now() >= deadline)
            return Failure(IoStatus::Busy, path + ": in use by another connection");
        pause(std::chrono::milliseconds(10));
    }
}

IoResult ReadInputFile(const std::string& path, size_t maxSize, SecureBytes* out) {
    const bool standardInput = path == "-";
    // Owns the handle of a named file and stays empty for standard input, which is therefore left
    // open.
    UniqueHandle owned;
    HANDLE file = GetStdHandle(STD_INPUT_HANDLE);
    if (!standardInput) {
        owned = Wrap(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!owned) return FromError(path, GetLastError());
        file = owned.get();
    }
    out->clear();
    uint8_t chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            const DWORD error = GetLastError();
            // A pipe whose writer has finished reports this error where a file would return 0
            // bytes; both mean the end of the input.
            if (error == ERROR_BROKEN_PIPE) break;  // the writer closed its end
            SecureWipe(chunk, sizeof chunk);
            return FromError(path, error);
        }
        if (got == 0) break;
        // Tested before the bytes are added, so input of exactly maxSize bytes is accepted. On
        // failure *out may hold the chunks read earlier; chunk itself is wiped on each way out
        // because the input may be secret.
        if (out->size() + got > maxSize) {
            SecureWipe(chunk, sizeof chunk);
            return Failure(IoStatus::TooLarge,
                           path + ": larger than " + std::to_string(maxSize) + " bytes");
        }
        out->insert(out->end(), chunk, chunk + got);
    }
    SecureWipe(chunk, sizeof chunk);
    return {};
}

bool AppendLine(const std::string& path, std::string_view line) {
    // With FILE_APPEND_DATA and no general write access, the system puts the data at the current
    // end of the file, so processes with the file open at the same time do not overwrite each
    // other's lines.
    UniqueHandle file =
        Wrap(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    std::string text(line);
    text += "\n";
    return WriteAll(file.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Unlocks the same single byte that Lock locked. The explicit call matters because Windows may
// take a moment to drop locks left to the closing of a handle. The value -1 marks an empty lock,
// so a second call does nothing.
void FileLock::Release() {
    if (m_handle != -1) {
        HANDLE h = reinterpret_cast<HANDLE>(m_handle);
        OVERLAPPED overlapped{};
        UnlockFileEx(h, 0, 1, 0, &overlapped);
        CloseHandle(h);
    }
    m_handle = -1;
}

bool RandomBytes(uint8_t* out, size_t size) {
    // The system call takes a 32-bit size; a larger request is refused rather than cut short. The
    // flag selects the system's preferred generator, which is why no algorithm handle is passed.
    return size <= ULONG_MAX && BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t saltSize, uint32_t iterations,
                   uint8_t (&out)[PIN_HASH_LENGTH]) {
    // Lengths that do not fit CNG's 32-bit parameters are refused here, and so is an iteration
    // count of 0, as on POSIX.
    if (pin.size() > ULONG_MAX || saltSize > ULONG_MAX || iterations == 0) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // The HMAC flag turns the SHA-256 provider into the keyed function that PBKDF2 needs.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
        return false;
    // CNG wants non-const buffers; it only reads them.
    std::string password(pin);
    // Gives the call a valid address when the PIN is empty; the length passed is still 0, so this
    // byte does not enter the hash.
    uint8_t empty = 0;
    // Computes the same PBKDF2-HMAC-SHA256 as the loop on the POSIX side, so equal inputs give the
    // same 32 bytes on both platforms.
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        algorithm, password.empty() ? &empty : reinterpret_cast<PUCHAR>(&password[0]),
        static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt), static_cast<ULONG>(saltSize),
        iterations, out, PIN_HASH_LENGTH, 0);
    // The copy of the PIN is wiped before the status is looked at, so a failed derivation leaves
    // none behind either.
    SecureWipe(password.data(), password.size());
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return status == 0;
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void PrintError(std::string_view text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // A process without a console may have no standard error; the text is then dropped.
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace ordelin::softtoken::platform
