// The error table: every text is the GBK form of the system's message.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "errors/error_codes.h"
#include "tests/control/control_fixture.h"

namespace ordelin::testing {
namespace {

// One expected row. Code and form together pick the text, while the name depends on the code
// alone, so a code with two forms repeats it.
struct ExpectedText {
    ErrorCode code;
    TextForm form;
    const char* name;
    const char* utf8;
};

// Seventeen rows: a plain text for each of the 15 codes, plus one suffixed form each for
// ERR_NO_KEY and ERR_NO_DRIVER.
const ExpectedText EXPECTED[] = {
    {ERR_NO_KEY, TextForm::Plain, "ERR_NO_KEY", "未检测到电子钥匙盘"},
    {ERR_NO_KEY, TextForm::Suffix2, "ERR_NO_KEY", "未检测到电子钥匙盘_2"},
    {ERR_NO_DRIVER, TextForm::Plain, "ERR_NO_DRIVER", "未检测到电子钥匙盘驱动程序"},
    {ERR_NO_DRIVER, TextForm::Suffix1, "ERR_NO_DRIVER", "未检测到电子钥匙盘驱动程序_1"},
    {ERR_BAD_PIN, TextForm::Plain, "ERR_BAD_PIN", "输入钥匙盘密码错误"},
    {ERR_TOO_MANY_KEYS, TextForm::Plain, "ERR_TOO_MANY_KEYS", "插入的电子钥匙盘太多"},
    {ERR_NAME_TOO_LONG, TextForm::Plain, "ERR_NAME_TOO_LONG", "用户名长度太长"},
    {ERR_FILE_CHECK, TextForm::Plain, "ERR_FILE_CHECK", "检测私钥文件失败"},
    {ERR_FILE_DELETE, TextForm::Plain, "ERR_FILE_DELETE", "删除私钥文件信息失败"},
    {ERR_FILE_WRITE, TextForm::Plain, "ERR_FILE_WRITE", "写入私钥文件信息失败"},
    {ERR_FILE_CREATE, TextForm::Plain, "ERR_FILE_CREATE", "创建私钥文件信息失败"},
    {ERR_FILE_READ, TextForm::Plain, "ERR_FILE_READ", "读取私钥文件出错"},
    {ERR_NOT_ENROLLED, TextForm::Plain, "ERR_NOT_ENROLLED", "该KEY没有注册用户名"},
    {ERR_ENCRYPT, TextForm::Plain, "ERR_ENCRYPT", "加密数据失败"},
    {ERR_UNKNOWN, TextForm::Plain, "ERR_UNKNOWN", "出现未知错误！"},
    {ERR_CHANGE_PIN, TextForm::Plain, "ERR_CHANGE_PIN", "修改电子钥匙盘PIN码失败"},
    {ERR_SERIAL, TextForm::Plain, "ERR_SERIAL", "获取KEY序列号失败"},
};

TEST(ErrorTable, EachTextIsTheGbkEncodingOfItsMessage) {
    for (const auto& e : EXPECTED) {
        SCOPED_TRACE(e.utf8);
        const FailureReport r = Report(e.code, e.form);
        EXPECT_EQ(r.code, e.code);
        // Decoding first gives a readable failure message; the comparison after it checks the
        // stored bytes themselves.
        EXPECT_EQ(FromGbk(r.text), e.utf8);
        EXPECT_EQ(std::string(r.text), ToGbk(e.utf8));  // byte for byte
        EXPECT_STREQ(ErrorName(e.code), e.name);
    }
    EXPECT_EQ(FromGbk(MESSAGE_CAPTION), "Tovaris登录控件");
    EXPECT_EQ(std::string(MESSAGE_CAPTION), ToGbk("Tovaris登录控件"));
}

TEST(ErrorTable, HoldsExactlyTheFifteenCodesAndTwoVariants) {
    const auto& table = ErrorMessageTable();
    EXPECT_EQ(table.size(), std::size(EXPECTED));
    std::set<std::pair<int, int>> keys;
    for (const auto& row : table) {
        // insert reports false in second when the pair is already present, which exposes a
        // duplicate row that the size check alone would miss.
        EXPECT_TRUE(keys.insert({row.code, static_cast<int>(row.form)}).second)
            << "duplicate row for code " << row.code;
        EXPECT_GE(row.code, 1);
        EXPECT_LE(row.code, 15);
    }
    // With 17 distinct rows and a plain one for each of the 15 codes, exactly two rows are left
    // for the suffixed forms.
    for (int code = 1; code <= 15; ++code)
        EXPECT_TRUE(keys.count({code, static_cast<int>(TextForm::Plain)})) << code;
}

TEST(ErrorTable, NoneAndUnknownCodesHaveNoText) {
    EXPECT_STREQ(ErrorName(ERR_NONE), "ERR_NONE");
    // Numbers just outside the range, on either side, give a null name, so callers must check
    // before printing it.
    EXPECT_EQ(ErrorName(16), nullptr);
    EXPECT_EQ(ErrorName(-1), nullptr);
    EXPECT_STREQ(Report(ERR_NONE).text, "");
    // A code that exists but lacks the requested form gives an empty text; it doesn't fall back to
    // the plain one. The text is also not null, since EXPECT_STREQ would fail on that.
    EXPECT_STREQ(Report(ERR_BAD_PIN, TextForm::Suffix1).text, "");
}

}  // namespace
}  // namespace ordelin::testing
