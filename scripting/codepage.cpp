#include "scripting/codepage.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto/secure_bytes.h"

namespace ordelin::scripting {

namespace {

const iconv_t INVALID_CD = reinterpret_cast<iconv_t>(-1);

// Length of the UTF-8 sequence that a lead byte announces (1 for anything else).
std::size_t Utf8SequenceLength(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

}  // namespace

IconvHandle::IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}

IconvHandle::~IconvHandle() {
    if (Valid()) iconv_close(m_cd);
}

IconvHandle::IconvHandle(IconvHandle&& other) noexcept : m_cd(other.m_cd) {
    other.m_cd = INVALID_CD;
}

bool IconvHandle::Convert(const std::string& in, std::string* out, std::size_t* badOffset) const {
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

CodePage::CodePage(std::string name, IconvHandle toAnsi, IconvHandle toUtf8)
    : m_name(std::move(name)), m_toAnsi(std::move(toAnsi)), m_toUtf8(std::move(toUtf8)) {}

std::optional<CodePage> CodePage::Open(const std::string& name, std::string* error) {
    IconvHandle toAnsi(name.c_str(), "UTF-8");
    IconvHandle toUtf8("UTF-8", name.c_str());
    if (name.empty() || !toAnsi.Valid() || !toUtf8.Valid()) {
        if (error) *error = "unknown code page '" + name + "' (iconv --list shows the names)";
        return std::nullopt;
    }
    return CodePage(name, std::move(toAnsi), std::move(toUtf8));
}

bool CodePage::ToAnsi(const std::string& utf8, std::string* ansi, std::string* error) const {
    std::size_t bad = 0;
    if (m_toAnsi.Convert(utf8, ansi, &bad)) return true;
    if (error) {
        // Say which it was: a real character the code page lacks, or bytes that
        // are not UTF-8 at all.
        std::string ch =
            utf8.substr(bad, Utf8SequenceLength(static_cast<unsigned char>(utf8[bad])));
        IconvHandle check("UTF-32LE", "UTF-8");
        std::string ignored;
        std::size_t ignoredOffset = 0;
        if (check.Valid() && check.Convert(ch, &ignored, &ignoredOffset))
            *error = "the character '" + ch + "' (byte " + std::to_string(bad) +
                     ") has no encoding in code page " + m_name;
        else
            *error = "the text is not valid UTF-8 (byte " + std::to_string(bad) + " is " +
                     HexBytes(utf8.substr(bad, 1)) + ")";
    }
    return false;
}

bool CodePage::ToUtf8(const std::string& ansi, std::string* utf8, std::string* error) const {
    std::size_t bad = 0;
    if (m_toUtf8.Convert(ansi, utf8, &bad)) return true;
    if (error)
        *error = "the bytes are not valid " + m_name + " text (byte " + std::to_string(bad) +
                 " starts " + HexBytes(ansi.substr(bad, 2)) + ")";
    return false;
}

std::string HexBytes(const std::string& bytes) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

}  // namespace ordelin::scripting
