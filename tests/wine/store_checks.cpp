// The software token's store checks on Windows, through VZ_HARD_API.dll and
// vzkey.exe as a user meets them: a store folder that other users may write,
// or that belongs to another user, is refused with the path and the fault;
// images and locks must be plain files on disk; a lock file that a
// connection holds cannot be removed or replaced.
//
// usage: store_checks.exe WORK-FOLDER
// VZ_HARD_API.dll and vzkey.exe are found beside this program. WORK-FOLDER
// holds what only the Unix side can make:
//   files\token-1.img   a FIFO            files\token-4.lock  a link to /dev/null
//   files\token-2.img   a link to /dev/null  files\token-5.lock  a FIFO
//   foreign             a folder of another Unix user (made only by root)
//
// Where the system cannot hold what a case needs (Wine keeps no access list
// of its own: it maps one onto the Unix mode bits), the case prints "skip"
// and the reason instead of passing.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "keydev/vz_hard_api.h"

using wine_check::Check;

namespace {

constexpr int32_t STORE_FAILED = 11;  // the library's "store unusable" answer
constexpr const char* PIN = "1234";

// Rights that let their holder add, remove or replace a folder's files or
// change who may.
constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

void Skip(const std::string& name, const std::string& reason) {
    std::printf("skip %s: %s\n", name.c_str(), reason.c_str());
    std::fflush(stdout);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::string Join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

std::string ReadText(const std::string& path) {
    std::string text;
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return text;
}

struct Local {
    void operator()(void* p) const { LocalFree(p); }
};

// The current user's SID as text.
std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    std::wstring text;
    LPWSTR sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// A folder's security as the system reports it.
class Security {
public:
    explicit Security(const std::string& path) {
        if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &m_owner,
                                  nullptr, &m_dacl, nullptr, &m_descriptor) != ERROR_SUCCESS)
            m_descriptor = nullptr;
    }
    ~Security() {
        if (m_descriptor) LocalFree(m_descriptor);
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    bool Read() const { return m_descriptor != nullptr; }
    PSID Owner() const { return m_owner; }
    PACL Dacl() const { return m_dacl; }
    std::string Text() const {
        LPWSTR text = nullptr;
        if (!m_descriptor ||
            !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                m_descriptor, SDDL_REVISION_1,
                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
            return "?";
        std::string out = Narrow(text);
        LocalFree(text);
        return out;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    PSID m_owner = nullptr;
    PACL m_dacl = nullptr;
};

// The rights an access list allows sid, over every entry for it.
DWORD Allowed(PACL dacl, PSID sid) {
    DWORD rights = 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (EqualSid(&allowed->SidStart, sid)) rights |= allowed->Mask;
    }
    return rights;
}

bool SameSid(PSID sid, const std::wstring& text) {
    PSID other = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &other)) return false;
    const bool same = EqualSid(sid, other);
    LocalFree(other);
    return same;
}

// Gives path the access list dacl (SDDL; null: no access list at all) and
// reads it back: empty when the system now reports what was asked for, else
// what it kept instead.
std::string SetDacl(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR wanted = nullptr;
    if (sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &wanted,
                                                                  nullptr))
            return "bad SDDL";
    } else {
        wanted = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        if (!wanted || !InitializeSecurityDescriptor(wanted, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(wanted, TRUE, nullptr, FALSE))
            return "no descriptor";
    }
    std::unique_ptr<void, Local> keep(wanted);
    if (!SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, wanted))
        return "SetFileSecurityW failed with " + std::to_string(GetLastError());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL wantedDacl = nullptr;
    GetSecurityDescriptorDacl(wanted, &present, &wantedDacl, &defaulted);
    const Security now(path);
    if (!now.Read()) return "its security cannot be read back";
    if (!wantedDacl) return now.Dacl() ? "the system keeps " + now.Text() : std::string();
    if (!now.Dacl()) return "the system keeps no access list";
    // Every writer asked for must still be able to write, every other SID
    // must still be there.
    for (DWORD i = 0; i < wantedDacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(wantedDacl, i, &entry)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const DWORD had = Allowed(now.Dacl(), &allowed->SidStart);
        if ((allowed->Mask & WRITE_RIGHTS) ? !(had & WRITE_RIGHTS) : had == 0)
            return "the system keeps " + now.Text();
    }
    return {};
}

struct RunResult {
    DWORD status = 0xFFFFFFFF;
    std::string output;  // standard output and error together
};

RunResult Run(const std::string& program, const std::string& arguments) {
    RunResult result;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring line = Wide("\"" + program + "\" " + arguments);
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (started) {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
            result.output.append(chunk, got);
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return result;
}

class Library {
public:
    explicit Library(const std::string& path) : m_module(LoadLibraryW(Wide(path).c_str())) {
        connect = Find<PFN_VZConnectDev>("VZConnectDev");
        disconnect = Find<PFN_VZDisconnectDev>("VZDisconnectDev");
        verifyUserPin = Find<PFN_VZVerifyUserPin>("VZVerifyUserPin");
        createFile = Find<PFN_VZCreateFile>("VZCreateFile");
    }
    ~Library() {
        if (m_module) FreeLibrary(m_module);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return connect && disconnect && verifyUserPin && createFile; }

    PFN_VZConnectDev connect = nullptr;
    PFN_VZDisconnectDev disconnect = nullptr;
    PFN_VZVerifyUserPin verifyUserPin = nullptr;
    PFN_VZCreateFile createFile = nullptr;

private:
    template <class Fn>
    Fn Find(const char* name) {
        return m_module ? reinterpret_cast<Fn>(
                              reinterpret_cast<void (*)()>(GetProcAddress(m_module, name)))
                        : nullptr;
    }
    HMODULE m_module;
};

class Checks {
public:
    Checks(std::string bin, std::string work)
        : m_vzkey(Join(bin, "vzkey.exe")),
          m_work(std::move(work)),
          m_trace(Join(m_work, "trace.log")),
          m_library(Join(bin, "VZ_HARD_API.dll")) {
        SetEnvironmentVariableW(L"VZ_TRACE", Wide(m_trace).c_str());
    }

    bool Ready() { return Check(m_library.Loaded(), "the software token's library loads"); }

    RunResult Vzkey(const std::string& store, const std::string& arguments) {
        return Run(m_vzkey, "--store \"" + store + "\" " + arguments);
    }

    // The library's answer to a connection to slot in store, and the reason
    // it traced.
    int32_t Connect(const std::string& store, int slot, std::string* reason,
                    KeyHandle* kept = nullptr) {
        SetEnvironmentVariableW(L"VZ_STORE", Wide(store).c_str());
        DeleteFileW(Wide(m_trace).c_str());
        KeyHandle handle = 0;
        const int32_t rc = m_library.connect(slot, &handle);
        if (reason) *reason = ReadText(m_trace);
        if (rc == 0) {
            if (kept)
                *kept = handle;
            else
                m_library.disconnect(handle);
        }
        return rc;
    }

    int32_t VerifyPin(KeyHandle handle, std::string* reason, const char* pin = PIN) {
        DeleteFileW(Wide(m_trace).c_str());
        const int32_t rc = m_library.verifyUserPin(handle, pin);
        if (reason) *reason = ReadText(m_trace);
        return rc;
    }

    // A change: from here on the connection holds its token until it disconnects.
    int32_t CreateTokenFile(KeyHandle handle, VZFileId file, std::string* reason) {
        DeleteFileW(Wide(m_trace).c_str());
        const int32_t rc = m_library.createFile(handle, file, 0, 0, 0, 4);
        if (reason) *reason = ReadText(m_trace);
        return rc;
    }

    void Disconnect(KeyHandle handle) { m_library.disconnect(handle); }

    // A store the library and vzkey both refuse, naming path and fault.
    void ExpectRefused(const std::string& name, const std::string& store,
                       const std::string& fault) {
        const std::string named = store + ": " + fault;
        std::string trace;
        const int32_t rc = Connect(store, 0, &trace);
        Check(rc == STORE_FAILED && Contains(trace, named), name + ": the library refuses it",
              "rc " + std::to_string(rc) + ", trace " + trace);
        const RunResult list = Vzkey(store, "list");
        Check(list.status == 1 && Contains(list.output, named),
              name + ": vzkey names the path and the fault",
              "exit " + std::to_string(list.status) + ": " + list.output);
    }

    // A store whose token in slot 0 answers to the library and to vzkey.
    void ExpectAccepted(const std::string& name, const std::string& store) {
        std::string trace;
        const int32_t rc = Connect(store, 0, &trace);
        const RunResult list = Vzkey(store, "list");
        Check(rc == 0 && list.status == 0 && Contains(list.output, "slot 0: token"),
              name + ": accepted",
              "rc " + std::to_string(rc) + " " + trace + "; vzkey exit " +
                  std::to_string(list.status) + ": " + list.output);
    }

    bool MakeToken(const std::string& store, int slot) {
        const RunResult r =
            Vzkey(store, "init " + std::to_string(slot) + " --serial STORE-CHECK --pin " + PIN);
        return Check(r.status == 0, "a token in slot " + std::to_string(slot) + " of " + store,
                     r.output);
    }

    const std::string& Work() const { return m_work; }

private:
    std::string m_vzkey;
    std::string m_work;
    std::string m_trace;
    Library m_library;
};

std::wstring WithUser(std::wstring sddl, const std::wstring& user) {
    for (size_t at = sddl.find(L"%U"); at != std::wstring::npos; at = sddl.find(L"%U", at))
        sddl.replace(at, 2, user);
    return sddl;
}

void FolderAccessLists(Checks& checks) {
    // The folder vzkey makes, and one made with the system's default security.
    const std::string made = Join(checks.Work(), "made");
    const std::string plain = Join(checks.Work(), "plain");
    CreateDirectoryW(Wide(plain).c_str(), nullptr);
    if (!checks.MakeToken(made, 0) || !checks.MakeToken(plain, 0)) return;
    std::printf("     the folder vzkey made: %s\n", Security(made).Text().c_str());
    std::printf("     a folder made by default: %s\n", Security(plain).Text().c_str());
    checks.ExpectAccepted("the folder vzkey made", made);
    checks.ExpectAccepted("a folder made with the default security", plain);

    const std::wstring user = CurrentUserSid();
    if (!Check(!user.empty(), "the current user's SID")) return;
    const std::wstring restore = WithUser(L"D:P(A;OICI;FA;;;%U)", user);
    struct Case {
        const char* name;
        const wchar_t* dacl;  // %U: the current user; null: no access list
        const char* fault;    // null: accepted
    };
    const Case cases[] = {
        {"Everyone may add files", L"D:P(A;OICI;FA;;;%U)(A;;FA;;;SY)(A;;0x2;;;WD)",
         "writable by other users"},
        {"Everyone has generic write", L"D:P(A;OICI;FA;;;%U)(A;;GW;;;WD)",
         "writable by other users"},
        {"Users may add files", L"D:P(A;OICI;FA;;;%U)(A;;0x2;;;BU)", "writable by other users"},
        {"Authenticated Users may delete files", L"D:P(A;OICI;FA;;;%U)(A;;0x40;;;AU)",
         "writable by other users"},
        {"another user may change the access list",
         L"D:P(A;OICI;FA;;;%U)(A;;WD;;;S-1-5-21-1-2-3-1001)", "writable by other users"},
        {"no access list", nullptr, "anyone may write it (no access list)"},
        {"SYSTEM, Administrators and CREATOR OWNER may write, Everyone read",
         L"D:P(A;OICI;FA;;;%U)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;CO)(A;;FRFX;;;WD)", nullptr},
    };
    for (const Case& c : cases) {
        const std::wstring dacl = c.dacl ? WithUser(c.dacl, user) : std::wstring();
        const std::string kept = SetDacl(made, c.dacl ? dacl.c_str() : nullptr);
        if (!kept.empty()) {
            Skip(c.name, "the system cannot hold this access list (" + kept +
                             "); Wine keeps no access list of its own but maps one onto the "
                             "Unix mode bits, which know only the owner and Everyone");
        } else if (c.fault) {
            checks.ExpectRefused(c.name, made, c.fault);
        } else {
            checks.ExpectAccepted(c.name, made);
        }
        const std::string back = SetDacl(made, restore.c_str());
        Check(back.empty(), std::string(c.name) + ": the owner-only list is back", back);
        checks.ExpectAccepted(std::string(c.name) + ": once the list is owner-only again", made);
    }

    // A folder of another user. Wine takes a folder's owner from its Unix
    // owner and ignores a program's request to change it.
    const std::string foreign = Join(checks.Work(), "foreign");
    const Security security(foreign);
    if (!security.Read() || !security.Owner()) {
        Skip("a folder of another user", "no such folder (only root can make it)");
    } else if (SameSid(security.Owner(), user)) {
        Skip("a folder of another user", "the folder is the current user's own (" +
                                             security.Text() +
                                             "): giving it to another Unix user needs root");
    } else {
        std::printf("     a folder of another user: %s\n", security.Text().c_str());
        checks.ExpectRefused("a folder of another user", foreign, "belongs to another user");
    }
}

// Images and locks that are not plain files on disk. The Unix side planted
// the FIFOs and device links; folders are made here.
void PlainFiles(Checks& checks) {
    const std::string store = Join(checks.Work(), "files");
    const auto path = [&](const char* name) { return Join(store, name); };
    if (!checks.MakeToken(store, 0)) return;
    std::string trace;  // what the library traced for the last call
    CreateDirectoryW(Wide(path("token-3.img")).c_str(), nullptr);
    CreateDirectoryW(Wide(path("token-6.lock")).c_str(), nullptr);
    for (const char* image : {"token-4.img", "token-5.img", "token-6.img"})
        CopyFileW(Wide(path("token-0.img")).c_str(), Wide(path(image)).c_str(), FALSE);

    const RunResult list = checks.Vzkey(store, "list");
    std::printf("%s", list.output.c_str());
    struct Case {
        int slot;
        const char* what;
        const char* file;
        const char* fault;  // null: refused by the system before the store looks at it
    };
    const Case images[] = {
        {1, "an image that is a FIFO", "token-1.img", "not a regular file"},
        {2, "an image that is a device", "token-2.img", "not a regular file"},
        {3, "an image that is a folder", "token-3.img", nullptr},
    };
    for (const Case& c : images) {
        const std::string named = path(c.file) + ": " + (c.fault ? c.fault : "");
        const int32_t rc = checks.Connect(store, c.slot, &trace);
        Check(rc == STORE_FAILED && Contains(trace, named), std::string(c.what) + " is no token",
              "rc " + std::to_string(rc) + ", trace " + trace);
        Check(
            Contains(list.output, "slot " + std::to_string(c.slot) + ": cannot be read: " + named),
            std::string(c.what) + ": vzkey names the path and the fault");
    }
    Check(checks.Connect(store, 0, &trace) == 0, "the token beside them still answers", trace);

    const Case locks[] = {
        {4, "a lock that is a device", "token-4.lock", "not a regular file"},
        {5, "a lock that is a FIFO", "token-5.lock", "not a regular file"},
        {6, "a lock that is a folder", "token-6.lock", nullptr},
    };
    for (const Case& c : locks) {
        const std::string named = path(c.file) + ": " + (c.fault ? c.fault : "");
        KeyHandle handle = 0;
        if (!Check(checks.Connect(store, c.slot, &trace, &handle) == 0,
                   std::string(c.what) + ": its token answers to reading calls", trace))
            continue;
        const int32_t rc = checks.VerifyPin(handle, &trace);
        checks.Disconnect(handle);
        Check(rc == STORE_FAILED && Contains(trace, named),
              std::string(c.what) + ": no PIN is verified through it",
              "rc " + std::to_string(rc) + ", trace " + trace);
        const RunResult write = checks.Vzkey(store, "write " + std::to_string(c.slot) + " 20 AA");
        Check(write.status == 1 && Contains(write.output, named),
              std::string(c.what) + ": vzkey refuses a write naming the path and the fault",
              "exit " + std::to_string(write.status) + ": " + write.output);
    }

    // A link in a slot. Wine has no reparse points: CreateSymbolicLinkW
    // makes nothing, and a Unix symbolic link looks like the file it names.
    const std::wstring link = Wide(path("token-3.lnk"));
    CreateSymbolicLinkW(link.c_str(), Wide(path("token-0.img")).c_str(), 0);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        Skip("an image or lock that is a link",
             "the system made no link (CreateSymbolicLinkW: attributes " +
                 wine_check::Hex(static_cast<long>(attributes)) +
                 "); Wine has no reparse points and shows a Unix link as the file it names");
    } else {
        RemoveDirectoryW(Wide(path("token-3.img")).c_str());
        MoveFileW(link.c_str(), Wide(path("token-3.img")).c_str());
        const int32_t rc = checks.Connect(store, 3, &trace);
        Check(rc == STORE_FAILED && Contains(trace, path("token-3.img") + ": is a link"),
              "an image that is a link is no token", "rc " + std::to_string(rc) + " " + trace);
    }
}

// While a connection holds its token (it changed it and has not
// disconnected), nobody can remove or replace the slot's lock file: that is
// what keeps a second holder out.
void HeldLock(Checks& checks) {
    const std::string store = Join(checks.Work(), "held");
    if (!checks.MakeToken(store, 0)) return;
    const std::wstring lock = Wide(Join(store, "token-0.lock"));
    const std::wstring other = Wide(Join(store, "other"));
    const std::wstring moved = Wide(Join(store, "moved"));
    HANDLE file = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);

    KeyHandle handle = 0;
    std::string trace;
    if (!Check(checks.Connect(store, 0, &trace, &handle) == 0, "held lock: connected", trace))
        return;
    if (!Check(checks.VerifyPin(handle, &trace) == 0, "held lock: the PIN is verified", trace) ||
        !Check(checks.CreateTokenFile(handle, 30, &trace) == 0, "held lock: a file is created",
               trace)) {
        checks.Disconnect(handle);
        return;
    }
    struct Attempt {
        const char* what;
        bool done;
        DWORD error;
    };
    std::vector<Attempt> attempts;
    const auto attempt = [&](const char* what, BOOL ok) {
        attempts.push_back({what, ok != FALSE, ok ? 0 : GetLastError()});
    };
    attempt("removed", DeleteFileW(lock.c_str()));
    attempt("renamed away", MoveFileExW(lock.c_str(), moved.c_str(), 0));
    attempt("replaced", MoveFileExW(other.c_str(), lock.c_str(), MOVEFILE_REPLACE_EXISTING));
    checks.Disconnect(handle);
    for (const Attempt& a : attempts)
        Check(!a.done, std::string("a held lock file cannot be ") + a.what,
              a.done ? "it was" : "error " + std::to_string(a.error));
    Check(DeleteFileW(lock.c_str()) != FALSE, "once the connection ends the lock file is free",
          "error " + std::to_string(GetLastError()));
}

// PIN checks count their tries in the try record beside the image, written
// in place and flushed, and leave the image alone.
void TryRecord(Checks& checks) {
    const std::string store = Join(checks.Work(), "tries");
    if (!checks.MakeToken(store, 0)) return;
    const std::string image = Join(store, "token-0.img");
    const std::wstring record = Wide(Join(store, "token-0.tries"));
    const std::string before = ReadText(image);
    KeyHandle handle = 0;
    std::string trace;
    if (!Check(checks.Connect(store, 0, &trace, &handle) == 0, "try record: connected", trace))
        return;
    const int32_t wrong = checks.VerifyPin(handle, &trace, "0000");
    const RunResult spent = checks.Vzkey(store, "list");
    const int32_t right = checks.VerifyPin(handle, &trace);
    const RunResult restored = checks.Vzkey(store, "list");
    checks.Disconnect(handle);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const bool found = GetFileAttributesExW(record.c_str(), GetFileExInfoStandard, &data) != FALSE;
    Check(wrong == 4 && Contains(spent.output, "user PIN: 5 of 6 tries left"),
          "try record: a wrong PIN spends a try",
          "rc " + std::to_string(wrong) + ": " + spent.output);
    Check(right == 0 && Contains(restored.output, "user PIN: 6 of 6 tries left"),
          "try record: the right PIN restores the counter",
          "rc " + std::to_string(right) + ": " + restored.output);
    Check(found && data.nFileSizeLow == 1024 && data.nFileSizeHigh == 0,
          "try record: token-0.tries of 1024 bytes beside the image",
          found ? std::to_string(data.nFileSizeLow) + " bytes" : "no such file");
    Check(ReadText(image) == before, "try record: the image is not rewritten by a try");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_checks.exe WORK-FOLDER\n");
        return 2;
    }
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string bin = Narrow(std::wstring(self, n));
    bin.resize(bin.find_last_of('\\'));
    Checks checks(bin, argv[1]);
    if (checks.Ready()) {
        FolderAccessLists(checks);
        PlainFiles(checks);
        HeldLock(checks);
        TryRecord(checks);
    }
    return wine_check::Summary();
}
