#include "tests/control/control_fixture.h"

#include <iconv.h>

#include <cerrno>

namespace ordelin::testing {

namespace {

std::string Convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &out[0];
    size_t dstLeft = out.size();
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<not convertible>";
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

std::string Utf8FromGbk(const std::string& gbk) { return Convert("UTF-8", "GBK", gbk); }
std::string GbkFromUtf8(const std::string& utf8) { return Convert("GBK", "UTF-8", utf8); }

int FirstIndex(const EventLog& log, const std::string& event) {
    auto it = std::find(log.begin(), log.end(), event);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
}

int LastIndex(const EventLog& log, const std::string& event) {
    auto it = std::find(log.rbegin(), log.rend(), event);
    return it == log.rend() ? -1 : static_cast<int>(log.rend() - it) - 1;
}

}  // namespace ordelin::testing
