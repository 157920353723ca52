// Code pages through iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto/secure_bytes.h"
#include "scripting/codepage.h"

namespace ordelin::scripting {

namespace {

const iconv_t INVALID_CD = reinterpret_cast<iconv_t>(-1);

// One iconv conversion descriptor, closed with its owner.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (Valid()) iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Valid() const { return m_cd != INVALID_CD; }
    // Converts all of in; on failure *badOffset is where the input stopped.
    bool Convert(const std::string& in, std::string* out, std::size_t* badOffset) const {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        out->clear();
        // A bounded buffer, refilled: the output grows with the text, and a large
        // text does not first cost a buffer several times its size.
        std::vector<char, WipingAllocator<char>> chunk(
            std::min<std::size_t>(4 * in.size() + 16, 64 * 1024));
        // Room for the whole text at once, so that growing leaves no copies of
        // it (a PIN, say) in freed memory; enough for GBK either way.
        out->reserve(in.size() + in.size() / 2 + 16);
        char* src = const_cast<char*>(in.data());  // iconv's signature; the input is not written
        std::size_t srcLeft = in.size();
        while (srcLeft != 0) {
            char* dst = chunk.data();
            std::size_t dstLeft = chunk.size();
            std::size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            out->append(chunk.data(), chunk.size() - dstLeft);
            if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
                // EILSEQ: no such character on the other side, or malformed input;
                // EINVAL: the input ends inside a character.
                *badOffset = in.size() - srcLeft;
                return false;
            }
        }
        char* dst = chunk.data();
        std::size_t dstLeft = chunk.size();
        iconv(m_cd, nullptr, nullptr, &dst, &dstLeft);  // closing shift sequence, if any
        out->append(chunk.data(), chunk.size() - dstLeft);
        return true;
    }

private:
    iconv_t m_cd;
};

class IconvConverter : public ICodePageConverter {
public:
    explicit IconvConverter(const std::string& name)
        : m_toAnsi(name.c_str(), "UTF-8"), m_toUtf8("UTF-8", name.c_str()) {}
    bool Valid() const { return m_toAnsi.Valid() && m_toUtf8.Valid(); }
    bool ToAnsi(const std::string& utf8, std::string* ansi, std::size_t* bad) const override {
        return m_toAnsi.Convert(utf8, ansi, bad);
    }
    bool ToUtf8(const std::string& ansi, std::string* utf8, std::size_t* bad) const override {
        return m_toUtf8.Convert(ansi, utf8, bad);
    }

private:
    IconvHandle m_toAnsi;
    IconvHandle m_toUtf8;
};

}  // namespace

std::unique_ptr<ICodePageConverter> OpenCodePageConverter(const std::string& name) {
    auto c = std::make_unique<IconvConverter>(name);
    if (!c->Valid()) return nullptr;
    return c;
}

const char* CodePageNamesHint() { return "iconv --list"; }

}  // namespace ordelin::scripting
