// The GBK code page the control speaks on its ANSI side, for tests that build
// or check texts in it.
#ifndef ORDELIN_TESTS_SUPPORT_GBK_H
#define ORDELIN_TESTS_SUPPORT_GBK_H

#include <string>

#include "scripting/codepage.h"

namespace ordelin::testsupport {

// "登录" in UTF-8 and in GBK.
inline const std::string LOGIN_UTF8 = "\xE7\x99\xBB\xE5\xBD\x95";
inline const std::string LOGIN_GBK = "\xB5\xC7\xC2\xBC";

// The GBK code page. Throws std::runtime_error when the system cannot convert
// to it.
scripting::CodePage GbkCodePage();

// utf8 in GBK. Throws std::runtime_error when it cannot be converted.
std::string ToGbk(const std::string& utf8);
// GBK bytes as UTF-8. Throws std::runtime_error when they are not GBK.
std::string FromGbk(const std::string& gbk);

}  // namespace ordelin::testsupport

#endif  // ORDELIN_TESTS_SUPPORT_GBK_H
