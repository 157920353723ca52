// The control's failure codes and the texts shown for them: the one table that
// the control, its hosts and the tests read. Texts are GBK bytes, shown as-is.
#ifndef ORDELIN_ERRORS_ERROR_CODES_H
#define ORDELIN_ERRORS_ERROR_CODES_H

#include <cstdint>
#include <vector>

namespace ordelin {

// Values of m_lErrorCode and of WebGetErrorCode.
enum ErrorCode : std::int32_t {
    ERR_NONE = 0,
    ERR_NO_KEY = 1,
    ERR_NO_DRIVER = 2,
    ERR_BAD_PIN = 3,
    ERR_TOO_MANY_KEYS = 4,
    ERR_NAME_TOO_LONG = 5,
    ERR_FILE_CHECK = 6,
    ERR_FILE_DELETE = 7,
    ERR_FILE_WRITE = 8,
    ERR_FILE_CREATE = 9,
    ERR_FILE_READ = 10,
    ERR_NOT_ENROLLED = 11,
    ERR_ENCRYPT = 12,
    ERR_UNKNOWN = 13,
    ERR_CHANGE_PIN = 14,
    ERR_SERIAL = 15,
};

// Enrolment and PIN verification word two of their token-access failures with a
// suffix ("_1" for the missing driver, "_2" for no token found); the suffix is
// part of the text.
enum class TextForm { Plain, Suffix1, Suffix2 };

struct ErrorMessageInfo {
    ErrorCode code;
    const char* name;  // "ERR_NO_KEY" and so on
    TextForm form;
    const char* text;  // GBK, zero-terminated
};

// Every text the control can show: the plain text of codes 1 to 15, then the two
// suffixed variants.
const std::vector<ErrorMessageInfo>& ErrorMessageTable();

// Caption of every message box, GBK.
extern const char MESSAGE_CAPTION[];

// One failure report: the code kept in silent mode, the text shown otherwise.
struct FailureReport {
    ErrorCode code;
    const char* text;
};

// The report for a code in the given form. ERR_NONE, an unknown code or a form
// the code does not have gives an empty text.
FailureReport Report(ErrorCode code, TextForm form = TextForm::Plain);

// "ERR_..." for codes 0 to 15, nullptr otherwise.
const char* ErrorName(std::int32_t code);

// The control's ReportError as the token operations see it.
class IErrorReporter {
public:
    virtual ~IErrorReporter() = default;
    // ownedByControl false: the box, if one is shown, has no owner window.
    virtual void ReportError(const FailureReport& report, bool ownedByControl) = 0;
    void ReportError(const FailureReport& report) { ReportError(report, true); }
};

}  // namespace ordelin

#endif  // ORDELIN_ERRORS_ERROR_CODES_H
