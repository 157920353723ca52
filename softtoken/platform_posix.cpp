// POSIX side of the platform layer: the store folder through its open
// descriptor, flock, OpenSSL's libcrypto.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
// The plain SHA-256 functions, deprecated in OpenSSL 3 in favour of EVP,
// are the ones whose state can be copied: the PIN hash keys its HMAC once.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "softtoken/platform.h"

namespace ordelin::softtoken::platform {
namespace {

// Implements the platform services on POSIX. StoreFolder::Open creates missing folders when asked,
// opens the store folder once, checks its owner, mode and parents, and keeps the descriptor. The
// file methods then work by name relative to that descriptor, so a later rename of the path does
// not lead them elsewhere. ReadFile, OverwriteFile and Lock open a file first and pass its fstat
// result to CheckFile, so the check and the use concern the same inode. New content goes through
// WriteTemporary and RenameOver, which Lock also uses to put a new lock file in place. The PIN
// hash is a PBKDF2 loop over HmacSha256.
constexpr const char* STORE_FOLDER_NAME = "ordelin-softtoken";

// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10000 bytes
// with 4096 taken, 5904 remain. Size 0 returns true without a system call. On false, part of the
// data may already be written and errno holds the reason, which WriteTemporary reports.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives ".". Both "/" and "." are
// their own parents, which is what ends the recursion in MakeDirectories.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers test
// for both. The value is copied because getenv's storage can change with the environment.
std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string DefaultStoreDir() {
    std::optional<std::string> data = GetEnv("XDG_DATA_HOME");
    // A relative value is passed over: it would make the store depend on the process's current
    // folder.
    if (data && !data->empty() && (*data)[0] == '/') return JoinPath(*data, STORE_FOLDER_NAME);
    std::optional<std::string> home = GetEnv("HOME");
    if (!home || home->empty()) {
        // The result lies in static storage that a later lookup may overwrite, so pw_dir is copied
        // at once. When this lookup fails too, the empty result makes Open fail with "no store
        // folder".
        const struct passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_dir == nullptr) return {};
        home = std::string(pw->pw_dir);
    }
    return JoinPath(JoinPath(*home, ".local/share"), STORE_FOLDER_NAME);
}

std::string PathFromCommandLine(const std::string& arg) { return arg; }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {

std::string SystemReason(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

IoResult Failure(IoStatus status, std::string reason) { return {status, std::move(reason)}; }

// Missing files and links get a status of their own so that callers can tell them from other
// failures. ELOOP is what an open with O_NOFOLLOW reports when the name itself is a link.
IoResult FromErrno(const std::string& path, int error) {
    if (error == ENOENT) return Failure(IoStatus::NotFound, SystemReason(path, error));
    if (error == ELOOP) return Failure(IoStatus::Unsafe, path + ": is a symbolic link");
    return Failure(IoStatus::Error, SystemReason(path, error));
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100664
// prints as "0664". That is at most four digits, so the buffer has room to spare.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Creates dir and any missing parents, each readable by its owner only.
int MakeDirectories(const std::string& dir) {
    struct stat st;
    // stat follows links, so a link to a folder counts as an existing folder. On any stat error
    // the code goes on to create the folder and lets mkdir report what is wrong.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const std::string parent = ParentOf(dir);
    if (parent != dir) {
        if (const int error = MakeDirectories(parent)) return error;
    }
    // EEXIST counts as success because another process may have created the folder since the stat
    // above. If the name turns out to be something else, the O_DIRECTORY open in Open refuses it.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return errno;
}

// Closes its descriptor on every return path. A negative value may be wrapped, so the result of an
// open goes straight in and is tested through Get afterwards. Copying is off because two owners
// would close the same number twice.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }
    // The caller takes over the duty to close: WriteTemporary does so to see close's result, while
    // Open and Lock pass the descriptor to a longer-lived owner.
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace

// The open folder with the owner and group it had when Open checked it; CheckFile and GiveToOwner
// measure files against these values. A moved-from StoreFolder has no Handle, so its file methods
// must not be called.
struct StoreFolder::Handle {
    int fd = -1;
    uid_t owner = 0;
    gid_t group = 0;

    ~Handle() {
        if (fd >= 0) ::close(fd);
    }

    // A file of the store must be a regular file of the folder's owner that
    // nobody else may write.
    IoResult CheckFile(const std::string& path, const struct stat& st) const {
        if (!S_ISREG(st.st_mode)) return Failure(IoStatus::Unsafe, path + ": not a regular file");
        // The comparison is with the folder's owner, not the caller: when root works in a folder
        // of uid 1000, a file of uid 0 is refused. GiveToOwner keeps files that root creates from
        // ending up that way.
        if (st.st_uid != owner)
            return Failure(IoStatus::Unsafe,
                           path + ": belongs to uid " + std::to_string(st.st_uid) +
                               ", not to the folder's owner (uid " + std::to_string(owner) + ")");
        // Mode 0644 passes and 0664 does not. Read bits are no concern here; ReadFile with
        // ownerOnly and Lock look at them on their own.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return Failure(IoStatus::Unsafe,
                           path + ": writable by group or others (mode " + Octal(st.st_mode) + ")");
        return {};
    }

    // Files root creates in a user's folder are given to that user, so the
    // user keeps a store that passes these checks.
    bool GiveToOwner(int file) const {
        // Without root's rights a file cannot be given away, and in root's own folder there is
        // nothing to change; both cases count as success. On false, errno is fchown's.
        if (::geteuid() != 0 || owner == 0) return true;
        return ::fchown(file, owner, group) == 0;
    }
};

StoreFolder::StoreFolder(std::string path, std::unique_ptr<Handle> handle)
    : m_path(std::move(path)), m_handle(std::move(handle)) {}
// The move operations and the destructor are defaulted here and not in the header because
// unique_ptr needs the complete Handle type to delete it.
StoreFolder::StoreFolder(StoreFolder&& other) noexcept = default;
StoreFolder& StoreFolder::operator=(StoreFolder&& other) noexcept = default;
StoreFolder::~StoreFolder() = default;

// On this platform the result serves messages; the files themselves are opened by bare name
// relative to the folder's descriptor.
std::string StoreFolder::FilePath(const std::string& name) const { return JoinPath(m_path, name); }

namespace {

// Every folder above the store, as ssh's StrictModes checks them: owned by
// root, the caller or the store's owner, and writable by nobody else unless
// sticky (as /tmp is, where others can add names but not replace ours).
IoResult CheckParents(const std::string& dir, uid_t storeOwner) {
    // Links in dir are resolved first, so that the walk covers the folders that really lead to the
    // store. realpath allocates the text, which is copied and freed here.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return FromErrno(dir, errno);
    std::string path(real);
    std::free(real);
    const uid_t me = ::geteuid();
    // For /home/u/s the walk checks /home/u, /home and then /, after which it stops. The store
    // folder itself is not looked at here; Open has already done that.
    while (path != "/") {
        path = ParentOf(path);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return FromErrno(path, errno);
        if (st.st_uid != 0 && st.st_uid != me && st.st_uid != storeOwner)
            return Failure(IoStatus::Unsafe, path + ": a folder above the store belongs to uid " +
                                                 std::to_string(st.st_uid) +
                                                 ", not to root or you (uid " + std::to_string(me) +
                                                 ")");
        // Mode 01777 passes, while 0777 and 0775 are refused.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return Failure(IoStatus::Unsafe, path +
                                                 ": a folder above the store is writable by "
                                                 "group or others and not sticky (mode " +
                                                 Octal(st.st_mode) + ")");
    }
    return {};
}

}  // namespace

// *out is filled as the last step, so a failure leaves it as it was. The steps go from the folder
// to its parents, because CheckParents needs the owner that fstat finds.
IoResult StoreFolder::Open(const std::string& dir, bool create, std::optional<StoreFolder>* out) {
    if (dir.empty()) return Failure(IoStatus::Error, "no store folder");
    if (create) {
        if (const int error = MakeDirectories(dir)) return FromErrno(dir, error);
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) return FromErrno(dir, errno);
    struct stat st;
    // Owner and mode are read from the descriptor, so they belong to the folder that will be used
    // even if the path is renamed in between.
    if (::fstat(fd.Get(), &st) != 0) return FromErrno(dir, errno);
    const uid_t me = ::geteuid();
    if (st.st_uid != me && me != 0)
        return Failure(IoStatus::Unsafe, dir + ": belongs to uid " + std::to_string(st.st_uid) +
                                             ", not to you (uid " + std::to_string(me) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Failure(IoStatus::Unsafe,
                       dir + ": writable by group or others (mode " + Octal(st.st_mode) + ")");
    if (IoResult parents = CheckParents(dir, st.st_uid); !parents.Ok()) return parents;
    auto handle = std::make_unique<Handle>();
    // From here on ~Handle closes the descriptor, not UniqueFd.
    handle->fd = fd.Release();
    handle->owner = st.st_uid;
    handle->group = st.st_gid;
    out->emplace(StoreFolder(dir, std::move(handle)));
    return {};
}

IoResult StoreFolder::ReadFile(const std::string& name, size_t maxSize, SecureBytes* out,
                               bool ownerOnly) const {
    const std::string path = FilePath(name);
    // No link is followed, and a FIFO or device never blocks the open.
    UniqueFd fd(
        ::openat(m_handle->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return FromErrno(path, errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return FromErrno(path, errno);
    if (IoResult check = m_handle->CheckFile(path, st); !check.Ok()) return check;
    // Mode 0644 has 044 within the mask and is changed to 0600; mode 0600 needs no call. The
    // change goes through the descriptor, so it hits the file that was checked.
    if (ownerOnly && (st.st_mode & 077) && ::fchmod(fd.Get(), 0600) != 0)
        return Failure(IoStatus::Unsafe, path + ": open to group or others (mode " +
                                             Octal(st.st_mode) + ") and cannot be made private");
    if (static_cast<uint64_t>(st.st_size) > maxSize)
        return Failure(IoStatus::TooLarge, path + ": too large");
    // The size seen by fstat fixes how much is read: bytes appended meanwhile are left out, so the
    // result cannot exceed maxSize. On a read error *out may hold part of the file, so callers go
    // by the status.
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::read(fd.Get(), out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FromErrno(path, errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // A file that shrank under us is read as it is now: short.
    out->resize(done);
    return {};
}

IoResult StoreFolder::WriteTemporary(const std::string& name, const SecureBytes& data,
                                     std::string* temp) const {
    // Eight random bytes become 16 hex digits after name and ".tmp.". The fixed front part is what
    // a prefix given to RemoveLeftovers can match.
    uint8_t nonce[8];
    if (!RandomBytes(nonce, sizeof nonce))
        return Failure(IoStatus::Error, FilePath(name) + ": no random bytes for a temporary name");
    std::string tempName = name + ".tmp.";
    for (uint8_t b : nonce) {
        static const char DIGITS[] = "0123456789abcdef";
        tempName.push_back(DIGITS[b >> 4]);
        tempName.push_back(DIGITS[b & 15]);
    }
    const int dir = m_handle->fd;
    // O_EXCL makes the open fail if the name exists, even as a link, so the data goes into a file
    // created by this call.
    UniqueFd fd(::openat(dir, tempName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return FromErrno(FilePath(tempName), errno);
    int error = 0;
    // The flush has to come before RenameOver: otherwise a crash could leave the final name on a
    // file whose data never reached the disk. The chain stops at the first failing step, whose
    // errno is then saved.
    if (!m_handle->GiveToOwner(fd.Get()) || !WriteAll(fd.Get(), data.data(), data.size()) ||
        ::fsync(fd.Get()) != 0)
        error = errno;
    // close can report a late write error, so it is called by hand and its result checked. An
    // earlier error takes precedence, and Release keeps UniqueFd from closing the number again.
    if (::close(fd.Release()) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlinkat(dir, tempName.c_str(), 0);
        return Failure(IoStatus::Error, SystemReason(FilePath(name), error));
    }
    *temp = std::move(tempName);
    return {};
}

IoResult StoreFolder::RenameOver(const std::string& temp, const std::string& name) const {
    const int dir = m_handle->fd;
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        // Saved first because unlinkat may change errno.
        const int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return Failure(IoStatus::Error, SystemReason(FilePath(name), error));
    }
    ::fsync(dir);  // make the rename itself durable
    return {};
}

// If either half fails, name keeps its old content. On success name refers to a new inode, which
// is how Holds and Lock notice a replaced lock file.
IoResult StoreFolder::ReplaceFile(const std::string& name, const SecureBytes& data) const {
    std::string temp;
    if (IoResult written = WriteTemporary(name, data, &temp); !written.Ok()) return written;
    return RenameOver(temp, name);
}

// Keeps the inode, unlike ReplaceFile, and is not all-or-nothing: a failure midway can leave some
// of the new bytes in place.
IoResult StoreFolder::OverwriteFile(const std::string& name, size_t offset, const SecureBytes& data,
                                    bool durable) const {
    const std::string path = FilePath(name);
    UniqueFd fd(
        ::openat(m_handle->fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return FromErrno(path, errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return FromErrno(path, errno);
    if (IoResult check = m_handle->CheckFile(path, st); !check.Ok()) return check;
    // The sum is taken in 64 bits. In a file of 100 bytes, 4 bytes at offset 96 fit and 5 are
    // refused. Since the file cannot grow here, fdatasync is enough below.
    if (static_cast<uint64_t>(st.st_size) < uint64_t{offset} + data.size())
        return Failure(IoStatus::Error, path + ": shorter than expected");
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd.Get(), data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO is reported for it; going on would loop without
        // progress.
        if (n <= 0) return FromErrno(path, n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    // The file keeps its size and blocks: only its data needs to reach the disk.
    if (durable && ::fdatasync(fd.Get()) != 0) return FromErrno(path, errno);
    return {};
}

IoResult StoreFolder::RemoveFile(const std::string& name) const {
    if (::unlinkat(m_handle->fd, name.c_str(), 0) == 0) {
        ::fsync(m_handle->fd);
        return {};
    }
    return FromErrno(FilePath(name), errno);
}

void StoreFolder::RemoveLeftovers(const std::vector<std::string>& prefixes) const {
    // closedir closes the descriptor it was given, so the scan gets a copy and the folder's own
    // stays open. The copy shares its read position with the original, which an earlier scan
    // leaves at the end; hence the rewind.
    const int fd = ::dup(m_handle->fd);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        for (const std::string& prefix : prefixes) {
            // An empty prefix would match every entry, so callers must not pass one. The temporary
            // file of a writer still at work matches as well, so writers have to be kept out
            // during the call.
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                ::unlinkat(m_handle->fd, entry->d_name, 0);
                break;
            }
        }
    }
    ::closedir(dir);
}

// A link counts even if its target is missing, because it is not followed. An error of any kind
// gives false.
bool StoreFolder::Exists(const std::string& name) const {
    struct stat st;
    return ::fstatat(m_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Device and inode number together identify a file. The lock's open descriptor keeps its inode in
// existence, so the number cannot pass to a new file meanwhile.
bool StoreFolder::Holds(const std::string& name, const FileLock& lock) const {
    struct stat locked;
    struct stat named;
    return ::fstat(static_cast<int>(lock.Native()), &locked) == 0 &&
           ::fstatat(m_handle->fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

IoResult StoreFolder::Lock(const std::string& name, std::chrono::milliseconds wait,
                           const Pause& pause, std::optional<FileLock>* out) const {
    const std::string path = FilePath(name);
    // Set once for all rounds, so a lock file that keeps being replaced does not extend the time
    // spent waiting for a held lock.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        UniqueFd fd(::openat(m_handle->fd, name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.Get() < 0) return FromErrno(path, errno);
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) return FromErrno(path, errno);
        // A lock file that root has just created in a user's folder still belongs to root and
        // would fail CheckFile. It is given to the folder's owner and its data read again, so that
        // the check sees the new owner.
        if (S_ISREG(st.st_mode) && st.st_uid != m_handle->owner && st.st_uid == ::geteuid() &&
            m_handle->GiveToOwner(fd.Get()) && ::fstat(fd.Get(), &st) != 0)
            return FromErrno(path, errno);
        if (IoResult check = m_handle->CheckFile(path, st); !check.Ok()) return check;
        if (st.st_mode & 077) {
            // flock needs only read access: anyone who may open this file could
            // keep the owner out. A new owner-only file takes its place (an
            // older opener keeps a lock on a file the name no longer names).
            const IoResult replaced = ReplaceFile(name, SecureBytes());
            if (!replaced.Ok()) return replaced;
            // Starts over by name to reach the new file; the descriptor of the old one is closed
            // on the way.
            continue;
        }
        // The same file is tried until the wait is over; it counts only if the
        // name still names it once locked: a lock file removed or replaced
        // meanwhile is locked again.
        for (;;) {
            // The attempt does not block, so the waiting happens in pause. The lock belongs to
            // this open of the file, so two connections inside one process exclude each other too.
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) return FromErrno(path, errno);
            // Tested after an attempt, so a wait of 0 still tries once. With a wait of 25 ms and
            // pauses of exactly 10 ms, attempts come at 0, 10, 20 and 30 ms, and the last one
            // fails with Busy.
            if (std::chrono::steady_clock::now() >= deadline)
                return Failure(IoStatus::Busy, path + ": in use by another connection");
            pause(std::chrono::milliseconds(10));
        }
        struct stat named;
        // On a mismatch the descriptor is closed, which drops the lock on the old file, and the
        // outer loop opens the name again.
        if (::fstatat(m_handle->fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            out->emplace(FileLock(fd.Release()));
            return {};
        }
    }
}

bool AppendLine(const std::string& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text(line);
    // The newline joins the text before the write, so both go out in the same call. O_APPEND puts
    // that call's bytes at the current end of the file, whatever other processes have added.
    text.push_back('\n');
    const bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ::close(fd);
    return ok;
}

void FileLock::Release() {
    if (m_handle >= 0) ::close(static_cast<int>(m_handle));  // closing drops the flock
    m_handle = -1;
}

// getrandom may deliver less than asked, for instance when a signal interrupts a large request, so
// the loop collects the rest.
bool RandomBytes(uint8_t* out, size_t size) {
    // The kernel's source directly: OpenSSL's generator would first load its
    // configuration and providers, a millisecond of every call that writes.
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// One HMAC-SHA-256 key, its inner and outer hash states keyed once: each
// PBKDF2 iteration then costs two compressions and two state copies.
// OpenSSL's own PBKDF2 sets up a MAC context per iteration, which costs
// three times the hashing itself.
class HmacSha256 {
public:
    // HMAC works on a 64-byte key block: a shorter key is filled up with zeros, a longer one is
    // replaced by its 32-byte hash. A PIN of 6 bytes is thus followed by 58 zeros, and one of
    // exactly 64 is used as it is.
    explicit HmacSha256(std::string_view key) {
        uint8_t block[SHA256_CBLOCK] = {};
        if (key.size() > sizeof block) {
            SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), block);
        } else if (!key.empty()) {
            std::memcpy(block, key.data(), key.size());
        }
        uint8_t pad[SHA256_CBLOCK];
        // Each pad fills exactly one hash block, so after the update the state has absorbed it
        // completely and no bytes wait in the context's buffer. MacOfDigest relies on this when it
        // calls SHA256_Transform directly.
        for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
        SHA256_Init(&m_inner);
        SHA256_Update(&m_inner, pad, sizeof pad);
        for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
        SHA256_Init(&m_outer);
        SHA256_Update(&m_outer, pad, sizeof pad);
        SecureWipe(block, sizeof block);
        SecureWipe(pad, sizeof pad);
    }
    // The keyed states are enough to compute MACs without the PIN, so they are wiped like the PIN
    // itself.
    ~HmacSha256() {
        SecureWipe(&m_inner, sizeof m_inner);
        SecureWipe(&m_outer, sizeof m_outer);
    }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // out = HMAC(key, in) for a 32-byte in: one compression of a block
    // padded once (the length is the key block's and the digest's), each
    // way, the hash states copied and not finalised.
    void MacOfDigest(const uint8_t (&in)[SHA256_DIGEST_LENGTH],
                     uint8_t (&out)[SHA256_DIGEST_LENGTH]) const {
        uint8_t block[SHA256_CBLOCK] = {};
        block[SHA256_DIGEST_LENGTH] = 0x80;
        // The hashed message is the 64-byte pad plus the 32-byte digest: 96 * 8 = 768 bits, or
        // 0x0300. The last two bytes of the block become 0x03 and 0x00, and the upper length bytes
        // stay zero.
        constexpr uint32_t BITS = (SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8;
        block[SHA256_CBLOCK - 2] = static_cast<uint8_t>(BITS >> 8);
        block[SHA256_CBLOCK - 1] = static_cast<uint8_t>(BITS & 0xFF);
        // in is copied before out is written, so both may be the same array, as in DerivePinHash.
        std::memcpy(block, in, SHA256_DIGEST_LENGTH);
        SHA256_CTX ctx = m_inner;
        SHA256_Transform(&ctx, block);
        // The inner digest replaces the first 32 bytes of block. The padding behind them stays
        // valid, because the outer message has the same length.
        StoreDigest(ctx, block);
        ctx = m_outer;
        SHA256_Transform(&ctx, block);
        StoreDigest(ctx, out);
        SecureWipe(&ctx, sizeof ctx);
        SecureWipe(block, sizeof block);
    }

    // out = HMAC(key, first || second).
    void Mac(const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize,
             uint8_t (&out)[SHA256_DIGEST_LENGTH]) const {
        SHA256_CTX ctx = m_inner;
        SHA256_Update(&ctx, first, firstSize);
        if (secondSize != 0) SHA256_Update(&ctx, second, secondSize);
        // out holds the inner digest for a moment; the outer hash absorbs it before the final
        // result overwrites it.
        SHA256_Final(out, &ctx);
        ctx = m_outer;
        SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
        SHA256_Final(out, &ctx);
        SecureWipe(&ctx, sizeof ctx);
    }

private:
    // SHA-256 stores its words with the high byte first: 0x01020304 becomes 01 02 03 04. out needs
    // room for 32 bytes.
    static void StoreDigest(const SHA256_CTX& ctx, uint8_t* out) {
        for (int i = 0; i < 8; ++i) {
            out[4 * i] = static_cast<uint8_t>(ctx.h[i] >> 24);
            out[4 * i + 1] = static_cast<uint8_t>(ctx.h[i] >> 16);
            out[4 * i + 2] = static_cast<uint8_t>(ctx.h[i] >> 8);
            out[4 * i + 3] = static_cast<uint8_t>(ctx.h[i]);
        }
    }

    SHA256_CTX m_inner;
    SHA256_CTX m_outer;
};

}  // namespace

bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t saltSize, uint32_t iterations,
                   uint8_t (&out)[PIN_HASH_LENGTH]) {
    static_assert(PIN_HASH_LENGTH == SHA256_DIGEST_LENGTH, "one PBKDF2 block");
    // U1 is computed before the loop, so a count of 0 would give the same hash as 1; it is refused
    // instead. A count of 3 runs the loop for j = 1 and 2, adding U2 and U3.
    if (iterations == 0) return false;
    const HmacSha256 hmac(pin);
    // The first and only block: U1 = HMAC(PIN, salt || INT(1)), then
    // Uj = HMAC(PIN, Uj-1), all of them XORed together.
    const uint8_t blockIndex[4] = {0, 0, 0, 1};
    uint8_t u[SHA256_DIGEST_LENGTH];
    hmac.Mac(salt, saltSize, blockIndex, sizeof blockIndex, u);
    std::memcpy(out, u, sizeof u);
    for (uint32_t j = 1; j < iterations; ++j) {
        hmac.MacOfDigest(u, u);
        for (size_t i = 0; i < sizeof u; ++i) out[i] ^= u[i];
    }
    SecureWipe(u, sizeof u);
    return true;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

// The result is dropped: when standard error fails, there is nowhere left to report it.
void PrintError(std::string_view text) {
    WriteAll(STDERR_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace ordelin::softtoken::platform

namespace ordelin::softtoken::platform {

// Reads in chunks until the end, since a pipe has no size to ask for. The file is the user's
// choice, so the store's owner and mode checks are not applied. On failure *out may hold what was
// read so far.
IoResult ReadInputFile(const std::string& path, size_t maxSize, SecureBytes* out) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(path, errno);
    out->clear();
    uint8_t chunk[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        // Tested before the bytes are added. With maxSize 5000, chunks of 4096 and 904 bytes are
        // accepted; one byte more sets EFBIG, which marks the limit for the message below.
        if (out->size() + static_cast<size_t>(n) > maxSize) {
            error = EFBIG;
            break;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    SecureWipe(chunk, sizeof chunk);
    // Standard input belongs to the process and stays open.
    if (!standardInput) ::close(fd);
    if (error == EFBIG)
        return Failure(IoStatus::TooLarge,
                       path + ": larger than " + std::to_string(maxSize) + " bytes");
    if (error != 0) return FromErrno(path, error);
    return {};
}

}  // namespace ordelin::softtoken::platform
