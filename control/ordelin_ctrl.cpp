#include "control/ordelin_ctrl.h"

#include <iostream>
#include <new>

#include "keydev/key_access.h"
#include "keyops/key_operations.h"

namespace ordelin {

namespace {

// Nothing crosses the scriptable boundary but results.
template <typename Result, typename Body>
Result Contained(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace

template <typename Result, typename Body>
Result COrdelinCtrl::RunTokenMethod(const keydev::KeyAccessRow& row, Result failure, Body&& body) {
    if (row.resetsErrorCode) m_lErrorCode = ERR_NONE;
    try {
        return body();
    } catch (...) {
        // An allocation failure or anything else from deep in the call: its one
        // report. The connection guard has disconnected by then.
        if (keydev::Reports(row))
            Contained(0, [&] {
                ReportError(Report(ERR_UNKNOWN));
                return 0;
            });
        return failure;
    }
}

COrdelinCtrl::COrdelinCtrl(const ControlPlatform& platform) : m_platform(platform) {
    m_bShowInternalMsg = 1;
    m_lErrorCode = ERR_NONE;
    // Call security first (only where the host supplies it); its result is kept
    // and not acted on.
    if (m_platform.initializeSecurity) m_query.m_hResult = m_platform.initializeSecurity();
    // Not acted on either: without the library each token method takes its
    // scan-failure path.
    m_keyLibrary.LoadKeyLibrary(m_platform.moduleLoader);
}

COrdelinCtrl::~COrdelinCtrl() { m_keyLibrary.Release(); }

void COrdelinCtrl::ReportError(const FailureReport& report, bool ownedByControl) {
    if (m_bShowInternalMsg) {
        if (m_platform.messageBox)
            m_platform.messageBox->Show(report.text, MESSAGE_CAPTION, ownedByControl);
    } else {
        m_lErrorCode = report.code;
    }
}

void COrdelinCtrl::AboutBox() {
    if (!m_platform.showAboutBox) return;
    Contained(0, [&] {
        m_platform.showAboutBox();
        return 0;
    });
}

std::string COrdelinCtrl::WebRegisterKey(const std::string& strUserName,
                                         const std::string& strKeyPin, std::int32_t /*bJni*/,
                                         const std::string& /*srtExt*/) {
    return RunTokenMethod(keydev::REGISTER_KEY_ACCESS, std::string(), [&] {
        return keyops::RegisterKey(keydev::CurrentKeyLibrary(), *this, strUserName, strKeyPin,
                                   m_platform.generateKeyBytes);
    });
}

std::int32_t COrdelinCtrl::WebVerifyPin(const std::string& strKeyPin) {
    return RunTokenMethod<std::int32_t>(keydev::VERIFY_PIN_ACCESS, 1, [&] {
        return keyops::VerifyPin(keydev::CurrentKeyLibrary(), *this, strKeyPin);
    });
}

std::string COrdelinCtrl::Web3DesCrypt(const std::string& pCryptData, const std::string& pKeyPin) {
    return RunTokenMethod(keydev::TDES_CRYPT_ACCESS, std::string(), [&] {
        return keyops::Encrypt3Des(keydev::CurrentKeyLibrary(), *this, pCryptData, pKeyPin);
    });
}

std::string COrdelinCtrl::SiteAnswer(const std::string& origin, const std::string& challenge,
                                     const std::string& pin) {
    return RunTokenMethod(keydev::TDES_CRYPT_ACCESS, std::string(), [&] {
        return keyops::SiteAnswer(keydev::CurrentKeyLibrary(), *this, origin, challenge, pin);
    });
}

std::string COrdelinCtrl::WebGetUserName(const std::string& strKeyPin) {
    return RunTokenMethod(keydev::GET_USER_NAME_ACCESS, std::string(), [&] {
        return keyops::GetUserName(keydev::CurrentKeyLibrary(), *this, strKeyPin);
    });
}

std::string COrdelinCtrl::WebHashData(const std::string& /*pHashData*/) { return {}; }

std::string COrdelinCtrl::WebGetKeySn() {
    return RunTokenMethod(keydev::GET_KEY_SN_ACCESS, std::string(),
                          [&] { return keydev::GetKeySn(keydev::CurrentKeyLibrary(), *this); });
}

std::int32_t COrdelinCtrl::WebChangeUserPin(const std::string& strOldPin,
                                            const std::string& strNewPin) {
    return RunTokenMethod<std::int32_t>(keydev::CHANGE_USER_PIN_ACCESS, 1, [&] {
        return keyops::ChangeUserPin(keydev::CurrentKeyLibrary(), *this, strOldPin, strNewPin);
    });
}

std::int32_t COrdelinCtrl::WebSaveUserData(const std::string& pData) {
    return RunTokenMethod<std::int32_t>(keydev::SAVE_USER_DATA_ACCESS, -1, [&] {
        return keyops::SaveUserData(keydev::CurrentKeyLibrary(), pData);
    });
}

std::string COrdelinCtrl::WebGetUserData() {
    return RunTokenMethod(keydev::GET_USER_DATA_ACCESS, std::string(),
                          [&] { return keyops::GetUserData(keydev::CurrentKeyLibrary()); });
}

std::int32_t COrdelinCtrl::WebKeyExist() {
    return Contained(-1, [&] { return keydev::KeyExist(keydev::CurrentKeyLibrary()); });
}

void COrdelinCtrl::WebShowInternalMsg(std::int32_t showMsg) {
    m_bShowInternalMsg = static_cast<std::int16_t>(static_cast<std::uint16_t>(showMsg & 0xFFFF));
}

std::int32_t COrdelinCtrl::WebGetErrorCode() { return m_lErrorCode; }

std::string COrdelinCtrl::WebGet_IDEID() {
    if (!m_platform.management) return {};
    std::ostream& diag = m_platform.diagnostics ? *m_platform.diagnostics : std::cout;
    return Contained(std::string(), [&] {
        return machineid::WebGet_IDEID(m_query, *m_platform.management, diag);
    });
}

std::string COrdelinCtrl::WebGet_CPUID() {
    if (!m_platform.management) return {};
    std::ostream& diag = m_platform.diagnostics ? *m_platform.diagnostics : std::cout;
    return Contained(std::string(), [&] {
        return machineid::WebGet_CPUID(m_query, *m_platform.management, diag);
    });
}

}  // namespace ordelin
