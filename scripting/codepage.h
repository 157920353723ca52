// Text conversion between the host's UTF-8 and the control's 8-bit ANSI code
// page (GBK on the target systems), through the platform's converter (iconv,
// or the Windows code-page functions). A conversion never substitutes: a
// character the other side cannot hold is an error that names it.
#ifndef ORDELIN_SCRIPTING_CODEPAGE_H
#define ORDELIN_SCRIPTING_CODEPAGE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ordelin::scripting {

// One code page's conversions both ways, as the platform does them.
class ICodePageConverter {
public:
    virtual ~ICodePageConverter() = default;
    // Converts all of in; on failure *badOffset is where the input stopped.
    virtual bool ToAnsi(const std::string& utf8, std::string* ansi,
                        std::size_t* badOffset) const = 0;
    virtual bool ToUtf8(const std::string& ansi, std::string* utf8,
                        std::size_t* badOffset) const = 0;
};

// The platform's converter for a code page name; nullptr when it knows none.
std::unique_ptr<ICodePageConverter> OpenCodePageConverter(const std::string& name);
// Where the names of the code pages the platform knows are listed, for messages.
const char* CodePageNamesHint();

class CodePage {
public:
    // nullopt (and a reason in *error) when the platform knows no such code page.
    static std::optional<CodePage> Open(const std::string& name, std::string* error);

    const std::string& Name() const { return m_name; }

    // UTF-8 text to the code page. False, with a reason in *error, when the text
    // is not valid UTF-8 or holds a character the code page has no bytes for.
    bool ToAnsi(const std::string& utf8, std::string* ansi, std::string* error) const;
    // Code-page bytes to UTF-8. False when the bytes are not valid in the code page.
    bool ToUtf8(const std::string& ansi, std::string* utf8, std::string* error) const;

private:
    CodePage(std::string name, std::shared_ptr<const ICodePageConverter> converter);

    std::string m_name;
    std::shared_ptr<const ICodePageConverter> m_converter;
};

// Upper-case hex of bytes, for messages about bytes that are not text.
std::string HexBytes(const std::string& bytes);

// The length of the valid UTF-8 sequence at text[at]; 0 when the bytes there
// are not one (a stray or missing continuation, an overlong form, a surrogate,
// a code point past U+10FFFF).
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at);

}  // namespace ordelin::scripting

#endif  // ORDELIN_SCRIPTING_CODEPAGE_H
