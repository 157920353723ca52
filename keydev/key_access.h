// Token presence and connection: the slot scan, the one-token rule and the
// single connection every token method works on, with the way each method
// reports the failures of that step as one table of data.
#ifndef ORDELIN_KEYDEV_KEY_ACCESS_H
#define ORDELIN_KEYDEV_KEY_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "errors/error_codes.h"
#include "keydev/key_library.h"
#include "keydev/token_files.h"

namespace ordelin::keydev {

// One open connection to a token. Closes itself when it goes out of scope, so
// every path out of a method disconnects; Close() disconnects earlier where a
// method reports only after disconnecting.
class KeyConnection {
public:
    KeyConnection() = default;
    KeyConnection(const KeyLibraryTable& fn, KeyHandle handle);
    KeyConnection(KeyConnection&& other) noexcept;
    KeyConnection& operator=(KeyConnection&& other) noexcept;
    KeyConnection(const KeyConnection&) = delete;
    KeyConnection& operator=(const KeyConnection&) = delete;
    ~KeyConnection() { Close(); }

    bool IsOpen() const { return m_open; }
    void Close();

    // The library's operations on this connection; true when the call returned 0.
    // (Names avoid the Windows API's macros.)
    bool VerifyUserPin(const char* pin) const;
    bool ChangeUserPin(const char* oldPin, const char* newPin) const;
    bool FileExists(VZFileId file, std::int32_t& flag) const;  // flag preset to 2
    bool Delete(VZFileId file) const;
    bool Create(VZFileId file, std::uint32_t size) const;  // reserved arguments 0
    bool Write(VZFileId file, const std::uint8_t* data, std::uint32_t length) const;
    bool QuerySize(VZFileId file, std::uint32_t& size) const;  // no buffer, length preset to 0
    bool Read(VZFileId file, std::uint8_t* buffer, std::uint32_t& length) const;
    bool QuerySerialLength(std::uint32_t& length) const;
    bool ReadSerial(char* buffer, std::uint32_t& length) const;

private:
    KeyLibraryTable m_fn;
    KeyHandle m_handle = 0;
    bool m_open = false;
};

// How a method takes one outcome of the access step: whether it reports (and
// with which code and text), and the long result it returns (methods with a
// string result return an empty string on every failure).
struct AccessRule {
    bool reports;
    ErrorCode code;
    TextForm form;
    std::int32_t longResult;

    FailureReport Failure() const { return Report(code, form); }
};

// One access row: how one method takes the access step.
struct KeyAccessRow {
    const char* method;
    bool resetsErrorCode;  // the method clears m_lErrorCode on entry
    AccessRule scanFailed;
    AccessRule tooManyKeys;
    AccessRule noKey;
    AccessRule connectFailed;
    bool setLogType;  // VZSetLogType(1) after connecting
    bool checkPin;    // VZVerifyUserPin with the method's PIN
    AccessRule badPin;
};

// Whether any failure of the row's access step is reported; a method whose
// access failures are all silent reports nothing at all.
bool Reports(const KeyAccessRow& row);

extern const KeyAccessRow REGISTER_KEY_ACCESS;
extern const KeyAccessRow VERIFY_PIN_ACCESS;
extern const KeyAccessRow TDES_CRYPT_ACCESS;
extern const KeyAccessRow GET_USER_NAME_ACCESS;
extern const KeyAccessRow GET_KEY_SN_ACCESS;
extern const KeyAccessRow CHANGE_USER_PIN_ACCESS;
extern const KeyAccessRow SAVE_USER_DATA_ACCESS;
extern const KeyAccessRow GET_USER_DATA_ACCESS;

enum class AccessStatus { Open, ScanFailed, TooManyKeys, NoKey, ConnectFailed, BadPin };

struct KeyAccess {
    AccessStatus status = AccessStatus::ScanFailed;
    KeyConnection connection;        // open only when status is Open
    std::int32_t failureResult = 0;  // the row's long result for a failed status
    explicit operator bool() const { return status == AccessStatus::Open; }
};

// Whether a length the library answered can be real (see MAX_TOKEN_LENGTH).
inline bool PlausibleLength(std::uint32_t n) { return n <= MAX_TOKEN_LENGTH; }

// Size of a read buffer of n bytes plus `extra`. A length no token can hold is
// refused as an allocation failure, never allocated.
inline std::size_t BufferSize(std::uint32_t n, std::uint32_t extra) {
    if (!PlausibleLength(n) || extra > MAX_TOKEN_LENGTH) throw std::bad_alloc();
    return static_cast<std::size_t>(n) + extra;
}

// The two orders of a failure inside a connection. FailBeforeDisconnect reports
// while the token is still connected (a message-mode box is shown with the
// connection open), then disconnects; FailAfterDisconnect disconnects first.
void FailBeforeDisconnect(KeyConnection& key, IErrorReporter& rep, const FailureReport& report,
                          bool ownedByControl = true);
void FailAfterDisconnect(KeyConnection& key, IErrorReporter& rep, const FailureReport& report,
                         bool ownedByControl = true);

// Tries every slot in rising order, closing each connection at once; the number
// of tokens that answered, or nullopt when the library is unavailable, the
// scan raised, or the library faulted inside one of the scan's calls.
std::optional<std::int32_t> ScanKeys(const KeyLibrary& lib);

// Scan and one-token rule (the steps before connecting). Reports through rep
// where the row says so. Open means exactly one token answered.
KeyAccess CheckSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep);

// Connects slot 0 (never the slot where the token was found), then the row's log
// type and PIN check. A refused PIN is disconnected before it is reported.
KeyAccess ConnectSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep,
                           const char* pin);

// Both steps in order.
KeyAccess OpenSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep,
                        const char* pin = nullptr);

// WebKeyExist: the token count, -1 when the scan fails; never reports.
std::int32_t KeyExist(const KeyLibrary& lib);

// WebGetKeySn: the token's serial number as the library gives it, up to its
// first zero byte; an empty string on every failure.
std::string GetKeySn(const KeyLibrary& lib, IErrorReporter& rep);

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_KEY_ACCESS_H
