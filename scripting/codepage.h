// Text conversion between the host's UTF-8 and the control's 8-bit ANSI code
// page (GBK on the target systems), through iconv. A conversion never
// substitutes: a character the other side cannot hold is an error that names it.
#ifndef ORDELIN_SCRIPTING_CODEPAGE_H
#define ORDELIN_SCRIPTING_CODEPAGE_H

#include <iconv.h>

#include <optional>
#include <string>

namespace ordelin::scripting {

// One iconv conversion descriptor, closed with its owner.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from);
    ~IconvHandle();
    IconvHandle(IconvHandle&& other) noexcept;
    IconvHandle& operator=(IconvHandle&&) = delete;
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    // Converts all of in; on failure *badOffset is where the input stopped.
    bool Convert(const std::string& in, std::string* out, std::size_t* badOffset) const;

private:
    iconv_t m_cd;
};

class CodePage {
public:
    // nullopt (and a reason in *error) when iconv knows no such code page.
    static std::optional<CodePage> Open(const std::string& name, std::string* error);

    const std::string& Name() const { return m_name; }

    // UTF-8 text to the code page. False, with a reason in *error, when the text
    // is not valid UTF-8 or holds a character the code page has no bytes for.
    bool ToAnsi(const std::string& utf8, std::string* ansi, std::string* error) const;
    // Code-page bytes to UTF-8. False when the bytes are not valid in the code page.
    bool ToUtf8(const std::string& ansi, std::string* utf8, std::string* error) const;

private:
    CodePage(std::string name, IconvHandle toAnsi, IconvHandle toUtf8);

    std::string m_name;
    IconvHandle m_toAnsi;
    IconvHandle m_toUtf8;
};

// Upper-case hex of bytes, for messages about bytes that are not text.
std::string HexBytes(const std::string& bytes);

}  // namespace ordelin::scripting

#endif  // ORDELIN_SCRIPTING_CODEPAGE_H
