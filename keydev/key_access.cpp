#include "keydev/key_access.h"

#include <algorithm>
#include <vector>

#include "keydev/call_guard.h"

namespace ordelin::keydev {

// ---- The connection ---------------------------------------------------------

KeyConnection::KeyConnection(const KeyLibraryTable& fn, KeyHandle handle)
    : m_fn(fn), m_handle(handle), m_open(true) {}

KeyConnection::KeyConnection(KeyConnection&& other) noexcept
    : m_fn(other.m_fn), m_handle(other.m_handle), m_open(other.m_open) {
    other.m_open = false;
}

KeyConnection& KeyConnection::operator=(KeyConnection&& other) noexcept {
    if (this != &other) {
        Close();
        m_fn = other.m_fn;
        m_handle = other.m_handle;
        m_open = other.m_open;
        other.m_open = false;
    }
    return *this;
}

void KeyConnection::Close() {
    if (!m_open) return;
    m_open = false;
    m_fn.VZDisconnectDev(m_handle);  // result not read
}

bool KeyConnection::VerifyUserPin(const char* pin) const {
    return m_fn.VZVerifyUserPin(m_handle, pin) == 0;
}
bool KeyConnection::ChangeUserPin(const char* oldPin, const char* newPin) const {
    return m_fn.VZChangeUserPin(m_handle, oldPin, newPin) == 0;
}
bool KeyConnection::FileExists(VZFileId file, std::int32_t& flag) const {
    flag = FILE_FLAG_UNKNOWN;
    return m_fn.VZHasFileExist(m_handle, file, &flag) == 0;
}
bool KeyConnection::Delete(VZFileId file) const { return m_fn.VZDeleteFile(m_handle, file) == 0; }
bool KeyConnection::Create(VZFileId file, std::uint32_t size) const {
    return m_fn.VZCreateFile(m_handle, file, 0, 0, 0, size) == 0;
}
bool KeyConnection::Write(VZFileId file, const std::uint8_t* data, std::uint32_t length) const {
    return m_fn.VZWriteFile(m_handle, file, data, length) == 0;
}
bool KeyConnection::QuerySize(VZFileId file, std::uint32_t& size) const {
    size = 0;
    return m_fn.VZReadFile(m_handle, file, nullptr, &size) == 0;
}
bool KeyConnection::Read(VZFileId file, std::uint8_t* buffer, std::uint32_t& length) const {
    return m_fn.VZReadFile(m_handle, file, buffer, &length) == 0;
}
bool KeyConnection::QuerySerialLength(std::uint32_t& length) const {
    length = 0;
    return m_fn.VZGetSerial(m_handle, nullptr, &length) == 0;
}
bool KeyConnection::ReadSerial(char* buffer, std::uint32_t& length) const {
    return m_fn.VZGetSerial(m_handle, buffer, &length) == 0;
}

// ---- The access rows -------------------------------------------------------

namespace {

constexpr AccessRule Reported(ErrorCode code, std::int32_t result,
                              TextForm form = TextForm::Plain) {
    return {true, code, form, result};
}
constexpr AccessRule Returns(std::int32_t result) {
    return {false, ERR_NONE, TextForm::Plain, result};
}

// Short names that keep each row of the table on one line:
//   S1, S2   the message with the suffix "_1" / "_2" that enrolment and PIN
//            verification show for a missing driver / no token found
//   NO_LONG  the long result of a method with a string result, which carries
//            nothing: such a method returns "" on every failure
constexpr TextForm S1 = TextForm::Suffix1;
constexpr TextForm S2 = TextForm::Suffix2;
constexpr std::int32_t NO_LONG = 0;
const AccessRule NO_PIN_CHECK = Returns(NO_LONG);

}  // namespace

// One row a method: whether it resets the error code; the rule for each way the
// scan and the connection can fail; whether it sets the log type and checks the PIN;
// the rule when the PIN is refused.
// clang-format off
//                                           method              resets scan failed                           more than one                         no key                             connect fails                  log    PIN    PIN refused
const KeyAccessRow REGISTER_KEY_ACCESS =    {"WebRegisterKey",   true,  Reported(ERR_NO_DRIVER, NO_LONG, S1), Reported(ERR_TOO_MANY_KEYS, NO_LONG), Reported(ERR_NO_KEY, NO_LONG, S2), Reported(ERR_NO_KEY, NO_LONG), true,  true,  Reported(ERR_BAD_PIN, NO_LONG)};
const KeyAccessRow VERIFY_PIN_ACCESS =      {"WebVerifyPin",     true,  Reported(ERR_NO_DRIVER, 1, S1),       Reported(ERR_TOO_MANY_KEYS, 1),       Reported(ERR_NO_KEY, 1, S2),       Reported(ERR_NO_KEY, 1),       false, true,  Reported(ERR_BAD_PIN, 1)};
const KeyAccessRow TDES_CRYPT_ACCESS =      {"Web3DesCrypt",     true,  Reported(ERR_NO_DRIVER, NO_LONG),     Reported(ERR_TOO_MANY_KEYS, NO_LONG), Reported(ERR_NO_KEY, NO_LONG),     Reported(ERR_NO_KEY, NO_LONG), true,  true,  Reported(ERR_BAD_PIN, NO_LONG)};
const KeyAccessRow GET_USER_NAME_ACCESS =   {"WebGetUserName",   true,  Reported(ERR_NO_DRIVER, NO_LONG),     Reported(ERR_TOO_MANY_KEYS, NO_LONG), Reported(ERR_NO_KEY, NO_LONG),     Reported(ERR_NO_KEY, NO_LONG), true,  true,  Reported(ERR_BAD_PIN, NO_LONG)};
const KeyAccessRow GET_KEY_SN_ACCESS =      {"WebGetKeySn",      true,  Reported(ERR_NO_DRIVER, NO_LONG),     Reported(ERR_TOO_MANY_KEYS, NO_LONG), Reported(ERR_NO_KEY, NO_LONG),     Reported(ERR_NO_KEY, NO_LONG), false, false, NO_PIN_CHECK};
const KeyAccessRow CHANGE_USER_PIN_ACCESS = {"WebChangeUserPin", true,  Reported(ERR_NO_DRIVER, 1),           Reported(ERR_TOO_MANY_KEYS, 1),       Reported(ERR_NO_KEY, 1),           Reported(ERR_NO_KEY, 1),       false, false, NO_PIN_CHECK};
const KeyAccessRow SAVE_USER_DATA_ACCESS =  {"WebSaveUserData",  false, Returns(-1),                          Returns(2),                           Returns(1),                        Returns(1),                    false, false, NO_PIN_CHECK};
const KeyAccessRow GET_USER_DATA_ACCESS =   {"WebGetUserData",   false, Returns(NO_LONG),                     Returns(NO_LONG),                     Returns(NO_LONG),                  Returns(NO_LONG),              false, false, NO_PIN_CHECK};
// clang-format on

bool Reports(const KeyAccessRow& row) {
    return row.scanFailed.reports || row.tooManyKeys.reports || row.noKey.reports ||
           row.connectFailed.reports || (row.checkPin && row.badPin.reports);
}

// ---- The access step -------------------------------------------------------

namespace {

KeyAccess Fail(AccessStatus status, const AccessRule& rule, IErrorReporter& rep) {
    if (rule.reports) rep.ReportError(rule.Failure());
    KeyAccess a;
    a.status = status;
    a.failureResult = rule.longResult;
    return a;
}

}  // namespace

void FailBeforeDisconnect(KeyConnection& key, IErrorReporter& rep, const FailureReport& report,
                          bool ownedByControl) {
    rep.ReportError(report, ownedByControl);
    key.Close();
}

void FailAfterDisconnect(KeyConnection& key, IErrorReporter& rep, const FailureReport& report,
                         bool ownedByControl) {
    key.Close();
    rep.ReportError(report, ownedByControl);
}

std::optional<std::int32_t> ScanKeys(const KeyLibrary& lib) {
    if (!lib.bound) return std::nullopt;
    // A fault the guard took inside the library stops the scan as a raised
    // exception does: the library is not in a state to count tokens with.
    const std::uint64_t faultsBefore = ContainedFaults();
    const auto faulted = [&] { return ContainedFaults() != faultsBefore; };
    try {
        std::int32_t found = 0;
        for (std::int32_t slot = 0; slot < KEY_SLOT_COUNT; ++slot) {
            KeyHandle h = 0;
            if (lib.fn.VZConnectDev(slot, &h) == 0) {
                ++found;
                lib.fn.VZDisconnectDev(h);
            }
            if (faulted()) return std::nullopt;  // in either call
        }
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

KeyAccess CheckSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep) {
    const auto found = ScanKeys(lib);
    if (!found) return Fail(AccessStatus::ScanFailed, row.scanFailed, rep);
    if (*found > 1) return Fail(AccessStatus::TooManyKeys, row.tooManyKeys, rep);
    if (*found == 0) return Fail(AccessStatus::NoKey, row.noKey, rep);
    KeyAccess a;
    a.status = AccessStatus::Open;
    return a;
}

KeyAccess ConnectSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep,
                           const char* pin) {
    KeyHandle h = 0;
    if (!lib.bound || lib.fn.VZConnectDev(0, &h) != 0)
        return Fail(AccessStatus::ConnectFailed, row.connectFailed, rep);
    KeyAccess a;
    a.status = AccessStatus::Open;
    a.connection = KeyConnection(lib.fn, h);
    if (row.setLogType) lib.fn.VZSetLogType(1);  // result not read
    if (row.checkPin && !a.connection.VerifyUserPin(pin ? pin : "")) {
        a.connection.Close();
        return Fail(AccessStatus::BadPin, row.badPin, rep);
    }
    return a;
}

KeyAccess OpenSingleKey(const KeyLibrary& lib, const KeyAccessRow& row, IErrorReporter& rep,
                        const char* pin) {
    KeyAccess checked = CheckSingleKey(lib, row, rep);
    if (!checked) return checked;
    return ConnectSingleKey(lib, row, rep, pin);
}

// ---- WebKeyExist, WebGetKeySn ------------------------------------------------

std::int32_t KeyExist(const KeyLibrary& lib) {
    const auto found = ScanKeys(lib);
    return found ? *found : -1;
}

std::string GetKeySn(const KeyLibrary& lib, IErrorReporter& rep) {
    KeyAccess access = OpenSingleKey(lib, GET_KEY_SN_ACCESS, rep);
    if (!access) return {};
    KeyConnection& key = access.connection;
    // This method's own failures are shown with no owner window.
    constexpr bool OWNED = false;

    std::uint32_t length = 0;
    if (!key.QuerySerialLength(length)) {
        // A failed length query is as much a failure as a failed read.
        FailAfterDisconnect(key, rep, Report(ERR_SERIAL), OWNED);
        return {};
    }
    if (!PlausibleLength(length)) {
        FailAfterDisconnect(key, rep, Report(ERR_UNKNOWN), OWNED);
        return {};
    }
    std::vector<char> buffer(BufferSize(length, 1), '\0');
    if (!key.ReadSerial(buffer.data(), length)) {
        FailAfterDisconnect(key, rep, Report(ERR_SERIAL), OWNED);
        return {};
    }
    key.Close();
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return std::string(buffer.begin(), end);
}

}  // namespace ordelin::keydev
