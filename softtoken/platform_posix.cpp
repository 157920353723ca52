// POSIX side of the platform layer: files, flock, OpenSSL's libcrypto.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "softtoken/platform.h"

namespace ordelin::softtoken::platform {
namespace {

constexpr const char* kStoreFolderName = "ordelin-softtoken";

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

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string DefaultStoreDir() {
    std::optional<std::string> data = GetEnv("XDG_DATA_HOME");
    if (data && !data->empty() && (*data)[0] == '/') return JoinPath(*data, kStoreFolderName);
    std::optional<std::string> home = GetEnv("HOME");
    if (!home || home->empty()) {
        const struct passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_dir == nullptr) return {};
        home = std::string(pw->pw_dir);
    }
    return JoinPath(JoinPath(*home, ".local/share"), kStoreFolderName);
}

std::string PathFromCommandLine(const std::string& arg) { return arg; }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool EnsureDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = ParentOf(dir);
    if (parent != dir && !EnsureDirectory(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReadStatus ReadWholeFile(const std::string& path, size_t max_size, SecureBytes* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadStatus::kNotFound : ReadStatus::kError;
    ReadStatus status = ReadStatus::kOk;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = ReadStatus::kError;
    } else if (static_cast<uint64_t>(st.st_size) > max_size) {
        status = ReadStatus::kTooLarge;
    } else {
        out->assign(static_cast<size_t>(st.st_size), 0);
        size_t done = 0;
        while (done < out->size()) {
            const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A file that shrank under us is read as it is now: short.
        out->resize(done);
    }
    ::close(fd);
    return status;
}

bool ReplaceFileAtomically(const std::string& path, const SecureBytes& data) {
    // One temporary name is enough: writers of a slot hold its lock.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

RemoveStatus RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return RemoveStatus::kRemoved;
    return errno == ENOENT ? RemoveStatus::kNotFound : RemoveStatus::kError;
}

bool AppendLine(const std::string& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text(line);
    text.push_back('\n');
    const bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ::close(fd);
    return ok;
}

void FileLock::Release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the flock
    handle_ = -1;
}

std::optional<FileLock> FileLock::Acquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    return FileLock(fd);
}

bool RandomBytes(uint8_t* out, size_t size) {
    return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t salt_size, uint32_t iterations,
                   uint8_t (&out)[kPinHashLength]) {
    if (pin.size() > INT_MAX || salt_size > INT_MAX || iterations == 0 || iterations > INT_MAX)
        return false;
    return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt,
                             static_cast<int>(salt_size), static_cast<int>(iterations),
                             EVP_sha256(), kPinHashLength, out) == 1;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

void PrintError(std::string_view text) {
    WriteAll(STDERR_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace ordelin::softtoken::platform
