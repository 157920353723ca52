#include "tests/support/gbk.h"

#include <stdexcept>
#include <utility>

namespace ordelin::testsupport {

scripting::CodePage GbkCodePage() {
    std::string error;
    auto cp = scripting::CodePage::Open("GBK", &error);
    if (!cp) throw std::runtime_error("no GBK code page: " + error);
    return std::move(*cp);
}

std::string ToGbk(const std::string& utf8) {
    std::string ansi, error;
    if (!GbkCodePage().ToAnsi(utf8, &ansi, &error))
        throw std::runtime_error("not convertible to GBK: " + error);
    return ansi;
}

std::string FromGbk(const std::string& gbk) {
    std::string utf8, error;
    if (!GbkCodePage().ToUtf8(gbk, &utf8, &error)) throw std::runtime_error("not GBK: " + error);
    return utf8;
}

}  // namespace ordelin::testsupport
