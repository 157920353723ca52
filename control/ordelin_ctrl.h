// COrdelinCtrl: the login control's logic, free of COM, windows and the
// platform. Hosts (the COM server, the command-line host, the tests) construct
// it with a ControlPlatform that supplies the few platform operations it needs.
#ifndef ORDELIN_CONTROL_ORDELIN_CTRL_H
#define ORDELIN_CONTROL_ORDELIN_CTRL_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "errors/error_codes.h"
#include "keydev/key_library.h"
#include "machineid/hardware_ids.h"

namespace ordelin {

namespace keydev {
class IModuleLoader;
struct KeyAccessRow;
}  // namespace keydev

// The message box: text and caption (8-bit ANSI text), modal to the control's
// window when ownedByControl is true (to no window otherwise); returns once the
// user has dismissed it.
class IMessageBox {
public:
    virtual ~IMessageBox() = default;
    virtual void Show(const std::string& text, const std::string& caption, bool ownedByControl) = 0;
};

// The platform as the control sees it. The pointers must outlive the control.
struct ControlPlatform {
    IMessageBox* messageBox = nullptr;  // required
    keydev::IModuleLoader* moduleLoader =
        nullptr;  // required: finds and binds the key device library
    machineid::IManagementPlatform* management = nullptr;  // null: machine identifiers are empty
    std::function<void()> showAboutBox;                    // empty: AboutBox does nothing
    std::function<std::int32_t()>
        initializeSecurity;               // process call security (Windows); empty elsewhere
    std::ostream* diagnostics = nullptr;  // null: the machine-identity print goes to std::cout
    // Key bytes for enrolment, in GenerateKeyBytes's shape; empty: GenerateKeyBytes.
    std::function<std::uint32_t(std::uint8_t*)> generateKeyBytes;
};

// Strings in and out are 8-bit text in the ANSI code page; lengths are bytes.
class COrdelinCtrl : private IErrorReporter {
public:
    explicit COrdelinCtrl(const ControlPlatform& platform);
    ~COrdelinCtrl();
    COrdelinCtrl(const COrdelinCtrl&) = delete;
    COrdelinCtrl& operator=(const COrdelinCtrl&) = delete;

    void AboutBox();
    std::string WebRegisterKey(const std::string& strUserName, const std::string& strKeyPin,
                               std::int32_t bJni, const std::string& srtExt);
    std::int32_t WebVerifyPin(const std::string& strKeyPin);
    std::string Web3DesCrypt(const std::string& pCryptData, const std::string& pKeyPin);
    std::string WebGetUserName(const std::string& strKeyPin);
    std::string WebHashData(const std::string& pHashData);
    std::string WebGetKeySn();
    std::int32_t WebChangeUserPin(const std::string& strOldPin, const std::string& strNewPin);
    std::int32_t WebSaveUserData(const std::string& pData);
    std::string WebGetUserData();
    std::int32_t WebKeyExist();
    void WebShowInternalMsg(std::int32_t showMsg);
    std::int32_t WebGetErrorCode();
    std::string WebGet_IDEID();
    std::string WebGet_CPUID();

    // Beyond the scriptable methods, for the browser bridge: the site-bound
    // answer to challenge for origin (as the browser reported it), after the
    // PIN check; reports and sets the error code as Web3DesCrypt does.
    std::string SiteAnswer(const std::string& origin, const std::string& challenge,
                           const std::string& pin);

private:
    // The one failure report: a box in message mode, the code in silent mode.
    using IErrorReporter::ReportError;
    void ReportError(const FailureReport& report, bool ownedByControl) override;

    // Runs a token method's body under its access row: the row says whether the
    // call clears m_lErrorCode first and whether its failures are reported. No
    // exception leaves; one that reaches here ends the call with `failure`
    // (and, for a reporting method, code 13). Connections have closed by then.
    template <typename Result, typename Body>
    Result RunTokenMethod(const keydev::KeyAccessRow& row, Result failure, Body&& body);

    ControlPlatform m_platform;
    std::int16_t m_bShowInternalMsg = 1;
    std::int32_t m_lErrorCode = 0;
    keydev::KeyLibraryLoad m_keyLibrary;  // this control's load of the key device library
    machineid::WmiQueryContext m_query;   // the machine-identity queries' state
};

}  // namespace ordelin

#endif  // ORDELIN_CONTROL_ORDELIN_CTRL_H
