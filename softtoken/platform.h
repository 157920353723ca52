// The few operating-system services the software token needs: environment,
// files, an inter-process lock, random bytes and the PIN hash. One
// implementation per platform (platform_posix.cpp, platform_win32.cpp); the
// rest of the software token includes no system header.
//
// Paths and environment values are UTF-8 on every platform.
#ifndef ORDELIN_SOFTTOKEN_PLATFORM_H
#define ORDELIN_SOFTTOKEN_PLATFORM_H

#include <cstddef>
#include <cstdint>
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

// Creates dir and any missing parents, each readable by its owner only.
// An existing folder is left as it is. True when dir exists afterwards.
bool EnsureDirectory(const std::string& dir);

enum class ReadStatus { kOk, kNotFound, kTooLarge, kError };

// Reads the whole file, refusing files larger than max_size.
ReadStatus ReadWholeFile(const std::string& path, size_t max_size, SecureBytes* out);

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path, so that path holds either its old or its new content, whole.
// The file is created owner-only.
bool ReplaceFileAtomically(const std::string& path, const SecureBytes& data);

enum class RemoveStatus { kRemoved, kNotFound, kError };
RemoveStatus RemoveFile(const std::string& path);

// Appends one line (a newline is added) with a single write, so that lines of
// concurrent processes do not interleave.
bool AppendLine(const std::string& path, std::string_view line);

// An exclusive lock on a lock file shared by every process; held until the
// object is destroyed.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            Release();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    ~FileLock() { Release(); }

    // Creates the lock file if needed (owner-only) and waits for the lock.
    static std::optional<FileLock> Acquire(const std::string& path);

private:
    explicit FileLock(intptr_t handle) : handle_(handle) {}
    void Release();
    intptr_t handle_ = -1;
};

// Bytes from the system's cryptographically secure source.
bool RandomBytes(uint8_t* out, size_t size);

constexpr size_t kPinHashLength = 32;

// PBKDF2-HMAC-SHA256 of the PIN's bytes.
bool DerivePinHash(std::string_view pin, const uint8_t* salt, size_t salt_size, uint32_t iterations,
                   uint8_t (&out)[kPinHashLength]);

uint32_t ProcessId();

// Writes text to standard error as is.
void PrintError(std::string_view text);

}  // namespace ordelin::softtoken::platform

#endif
