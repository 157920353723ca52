// The few operating-system services the software token needs: environment,
// the store folder and its files, inter-process locks, random bytes and the
// PIN hash. One implementation per platform (platform_posix.cpp,
// platform_win32.cpp); the rest of the software token includes no system
// header.
//
// Paths and environment values are UTF-8 on every platform.
#ifndef ORDELIN_SOFTTOKEN_PLATFORM_H
#define ORDELIN_SOFTTOKEN_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_bytes.h"

namespace ordelin::softtoken::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// The per-user folder of the software token when VZ_STORE is not set.
// Empty when the user's data folder cannot be determined.
std::string DefaultStoreDir();

// A path given on the command line, as UTF-8 (Windows: from the ANSI code page).
std::string PathFromCommandLine(const std::string& arg);

// dir + separator + name.
std::string JoinPath(const std::string& dir, const std::string& name);

// The outcome of a file operation. reason names the path and says what is
// wrong in the system's words ("/s/token-0.img: Permission denied").
enum class IoStatus { Ok, NotFound, TooLarge, Busy, Unsafe, Error };

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::string reason;

    bool Ok() const { return status == IoStatus::Ok; }
};

// Called between attempts while a lock is taken by someone else; the
// library lets its other threads run there.
using Pause = std::function<void(std::chrono::milliseconds)>;

class FileLock;

// The store folder, opened once and checked as ssh checks its folder: it
// must belong to the caller (root may work in anyone's folder) and must not
// be writable by group or others; on POSIX every folder above it must belong
// to root, the caller or the store's owner and must not be writable by group
// or others unless it is sticky, so nobody else can swap the store for
// another. Every file inside is reached through the open folder, never
// follows a link, and must be a regular file that belongs to the folder's
// owner and is not writable by group or others. Files that root creates are
// given to the folder's owner.
class StoreFolder {
public:
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;
    StoreFolder(StoreFolder&& other) noexcept;
    StoreFolder& operator=(StoreFolder&& other) noexcept;
    ~StoreFolder();

    // NotFound when the folder does not exist and create is false; with
    // create, missing folders are made readable by their owner only.
    static IoResult Open(const std::string& dir, bool create, std::optional<StoreFolder>* out);

    // The whole file, refusing files larger than maxSize. With ownerOnly the
    // file must be for its owner's eyes alone: one that group or others may
    // read is made owner-only first.
    IoResult ReadFile(const std::string& name, size_t maxSize, SecureBytes* out,
                      bool ownerOnly = false) const;

    // Writes data to a new temporary file with a unique name beside name,
    // flushes it to disk and renames it over name, so that name holds
    // either its old or its new content, whole, and the rename itself is
    // durable. The file is owner-only.
    IoResult ReplaceFile(const std::string& name, const SecureBytes& data) const;

    // Writes data over the bytes of the existing file name from offset on,
    // in place; with durable, flushed to disk (the data, not the times)
    // before it returns. The file must already reach past those bytes.
    IoResult OverwriteFile(const std::string& name, size_t offset, const SecureBytes& data,
                           bool durable) const;

    IoResult RemoveFile(const std::string& name) const;

    // Removes every file whose name starts with one of prefixes (leftover
    // temporary files of a writer that died); errors are ignored.
    void RemoveLeftovers(const std::vector<std::string>& prefixes) const;

    // True when name exists in the folder, whatever it is.
    bool Exists(const std::string& name) const;

    // An exclusive lock on the lock file name (created owner-only when
    // missing), shared by every process. Waits up to wait, calling pause
    // between attempts, then fails with Busy. The lock is held on the file
    // the name still names, so a replaced lock file cannot split holders. A
    // lock file that group or others may open (and so lock) is replaced by a
    // new owner-only one first.
    IoResult Lock(const std::string& name, std::chrono::milliseconds wait, const Pause& pause,
                  std::optional<FileLock>* out) const;

    // True while name still names the file lock was taken on: false once
    // someone removed or replaced the lock file.
    bool Holds(const std::string& name, const FileLock& lock) const;

    const std::string& Path() const { return m_path; }
    std::string FilePath(const std::string& name) const;

private:
    struct Handle;
    StoreFolder(std::string path, std::unique_ptr<Handle> handle);

    // ReplaceFile's two halves: data in a new temporary file beside name,
    // flushed to disk (*temp receives its name), then the rename over name,
    // made durable. A failed rename removes the temporary file.
    IoResult WriteTemporary(const std::string& name, const SecureBytes& data,
                            std::string* temp) const;
    IoResult RenameOver(const std::string& temp, const std::string& name) const;

    std::string m_path;
    std::unique_ptr<Handle> m_handle;
};

// An exclusive lock on a lock file; held until the object is destroyed
// (and by the system until the process ends, whatever way it ends).
class FileLock {
public:
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : m_handle(other.m_handle) { other.m_handle = -1; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            Release();
            m_handle = other.m_handle;
            other.m_handle = -1;
        }
        return *this;
    }
    ~FileLock() { Release(); }

private:
    friend class StoreFolder;
    intptr_t Native() const { return m_handle; }
    explicit FileLock(intptr_t handle) : m_handle(handle) {}
    void Release();
    intptr_t m_handle = -1;
};

// Appends one line (a newline is added) with a single write, so that lines of
// concurrent processes do not interleave.
bool AppendLine(const std::string& path, std::string_view line);

// Bytes from the system's cryptographically secure source.
bool RandomBytes(uint8_t* out, size_t size);

constexpr size_t PIN_HASH_LENGTH = 32;

// PBKDF2-HMAC-SHA256 of the PIN's bytes.
bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t saltSize, uint32_t iterations,
                   uint8_t (&out)[PIN_HASH_LENGTH]);

uint32_t ProcessId();

// Writes text to standard error as is.
void PrintError(std::string_view text);

// The whole content of a file named on the command line, "-" for standard
// input; at most maxSize bytes.
IoResult ReadInputFile(const std::string& path, size_t maxSize, SecureBytes* out);

}  // namespace ordelin::softtoken::platform

#endif
