/*
 * Keeps one constant table that ties a failure code and a text form to a name and a GBK text, and
 * answers lookups by scanning it from the top. Report needs code and form to match, while
 * ErrorName goes by the code alone and takes the first row that has it. Names and texts are string
 * literals, so the pointers handed out stay valid for the whole run and must not be freed. The
 * table is a vector filled during static initialisation, so lookups belong after that stage.
 */
#include "errors/error_codes.h"

namespace ordelin {

// "Tovaris登录控件"
const char MESSAGE_CAPTION[] = "Tovaris\xB5\xC7\xC2\xBC\xBF\xD8\xBC\xFE";

namespace {

using F = TextForm;

// The UTF-8 form of each text is in the comment beside it; the bytes are GBK.
// clang-format off
const std::vector<ErrorMessageInfo> MESSAGES = {
    // 未检测到电子钥匙盘
    {ERR_NO_KEY, "ERR_NO_KEY", F::Plain,
     "\xCE\xB4\xBC\xEC\xB2\xE2\xB5\xBD\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC"},
    // 未检测到电子钥匙盘驱动程序
    {ERR_NO_DRIVER, "ERR_NO_DRIVER", F::Plain,
     "\xCE\xB4\xBC\xEC\xB2\xE2\xB5\xBD\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC"
     "\xC7\xFD\xB6\xAF\xB3\xCC\xD0\xF2"},
    // 输入钥匙盘密码错误
    {ERR_BAD_PIN, "ERR_BAD_PIN", F::Plain,
     "\xCA\xE4\xC8\xEB\xD4\xBF\xB3\xD7\xC5\xCC\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3"},
    // 插入的电子钥匙盘太多
    {ERR_TOO_MANY_KEYS, "ERR_TOO_MANY_KEYS", F::Plain,
     "\xB2\xE5\xC8\xEB\xB5\xC4\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC\xCC\xAB\xB6\xE0"},
    // 用户名长度太长
    {ERR_NAME_TOO_LONG, "ERR_NAME_TOO_LONG", F::Plain,
     "\xD3\xC3\xBB\xA7\xC3\xFB\xB3\xA4\xB6\xC8\xCC\xAB\xB3\xA4"},
    // 检测私钥文件失败
    {ERR_FILE_CHECK, "ERR_FILE_CHECK", F::Plain,
     "\xBC\xEC\xB2\xE2\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 删除私钥文件信息失败
    {ERR_FILE_DELETE, "ERR_FILE_DELETE", F::Plain,
     "\xC9\xBE\xB3\xFD\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xD0\xC5\xCF\xA2\xCA\xA7\xB0\xDC"},
    // 写入私钥文件信息失败
    {ERR_FILE_WRITE, "ERR_FILE_WRITE", F::Plain,
     "\xD0\xB4\xC8\xEB\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xD0\xC5\xCF\xA2\xCA\xA7\xB0\xDC"},
    // 创建私钥文件信息失败
    {ERR_FILE_CREATE, "ERR_FILE_CREATE", F::Plain,
     "\xB4\xB4\xBD\xA8\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xD0\xC5\xCF\xA2\xCA\xA7\xB0\xDC"},
    // 读取私钥文件出错
    {ERR_FILE_READ, "ERR_FILE_READ", F::Plain,
     "\xB6\xC1\xC8\xA1\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xB3\xF6\xB4\xED"},
    // 该KEY没有注册用户名
    {ERR_NOT_ENROLLED, "ERR_NOT_ENROLLED", F::Plain,
     "\xB8\xC3" "KEY" "\xC3\xBB\xD3\xD0\xD7\xA2\xB2\xE1\xD3\xC3\xBB\xA7\xC3\xFB"},
    // 加密数据失败
    {ERR_ENCRYPT, "ERR_ENCRYPT", F::Plain, "\xBC\xD3\xC3\xDC\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC"},
    // 出现未知错误！
    {ERR_UNKNOWN, "ERR_UNKNOWN", F::Plain,
     "\xB3\xF6\xCF\xD6\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xA3\xA1"},
    // 修改电子钥匙盘PIN码失败
    {ERR_CHANGE_PIN, "ERR_CHANGE_PIN", F::Plain,
     "\xD0\xDE\xB8\xC4\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC" "PIN" "\xC2\xEB\xCA\xA7\xB0\xDC"},
    // 获取KEY序列号失败
    {ERR_SERIAL, "ERR_SERIAL", F::Plain,
     "\xBB\xF1\xC8\xA1" "KEY" "\xD0\xF2\xC1\xD0\xBA\xC5\xCA\xA7\xB0\xDC"},
    // 未检测到电子钥匙盘驱动程序_1
    {ERR_NO_DRIVER, "ERR_NO_DRIVER", F::Suffix1,
     "\xCE\xB4\xBC\xEC\xB2\xE2\xB5\xBD\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC"
     "\xC7\xFD\xB6\xAF\xB3\xCC\xD0\xF2" "_1"},
    // 未检测到电子钥匙盘_2
    {ERR_NO_KEY, "ERR_NO_KEY", F::Suffix2,
     "\xCE\xB4\xBC\xEC\xB2\xE2\xB5\xBD\xB5\xE7\xD7\xD3\xD4\xBF\xB3\xD7\xC5\xCC" "_2"},
};
// clang-format on

}  // namespace

// Hands out the table itself, not a copy, so callers may keep the reference.
const std::vector<ErrorMessageInfo>& ErrorMessageTable() { return MESSAGES; }

// For ERR_NO_DRIVER with Suffix1 the scan passes the Plain row of code 2 and stops at the later
// row ending in "_1".
FailureReport Report(ErrorCode code, TextForm form) {
    for (const auto& m : MESSAGES)
        if (m.code == code && m.form == form) return {code, m.text};
    // The code is kept though no row matched, and the text is an empty string rather than null, so
    // it can still be read as a C string.
    return {code, ""};
}

// Takes a plain integer, so a number outside the enum can be asked about.
const char* ErrorName(std::int32_t code) {
    // ERR_NONE has no row in the table, so the scan would not find it.
    if (code == ERR_NONE) return "ERR_NONE";
    for (const auto& m : MESSAGES)
        if (m.code == code) return m.name;
    // Reached for values such as 16 or -1; callers must test for null before printing.
    return nullptr;
}

}  // namespace ordelin
