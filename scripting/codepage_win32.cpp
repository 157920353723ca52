// Code pages through the Windows code-page functions. Names are those iconv
// uses for the same pages (GBK, UTF-8, CP<n>, WINDOWS-<n>), or a number.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "crypto/secure_bytes.h"
#include "scripting/codepage.h"

namespace ordelin::scripting {

namespace {

// Case does not matter. Known aliases are tried first, then a bare number or a number behind one
// prefix: windows-1252 becomes WINDOWS-1252, then 1252. This judges the form alone;
// OpenCodePageConverter asks Windows whether the page exists.
std::optional<UINT> CodePageNumber(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "GBK" || upper == "GB2312" || upper == "CP936") return 936;
    if (upper == "UTF-8" || upper == "UTF8") return CP_UTF8;
    if (upper == "ISO-8859-1" || upper == "LATIN1") return 28591;
    std::string digits = upper;
    for (const char* prefix : {"CP", "WINDOWS-"})
        if (upper.rfind(prefix, 0) == 0) digits = upper.substr(std::string(prefix).size());
    // A lone CP leaves no digits and is refused. Five digits at most means 99999 at most, so
    // std::stoul below cannot throw.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<UINT>(std::stoul(digits));
}

// UTF-16 of valid UTF-8 text.
bool Widen(UINT codePage, const char* text, std::size_t size, std::wstring* wide) {
    wide->clear();
    // The Windows call reports a length of zero as an error, so empty text is answered here as a
    // success.
    if (size == 0) return true;
    // The first call has no buffer and returns the number of UTF-16 units; the second must fill
    // exactly that many. The flag makes bytes that are invalid in the page fail the call instead
    // of being replaced.
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, static_cast<int>(size),
                                      nullptr, 0);
    if (n <= 0) return false;
    wide->resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, static_cast<int>(size),
                               wide->data(), n) == n;
}

// Bytes of UTF-16 text in the code page; false when a character has none
// (never a best-fit or default character in its place).
bool Narrow(UINT codePage, const std::wstring& wide, std::string* out) {
    out->clear();
    if (wide.empty()) return true;
    BOOL usedDefault = FALSE;
    const bool utf8 = codePage == CP_UTF8;
    // For UTF-8 the call fails if given a used-default pointer, so the flag rejects lone
    // surrogates there instead. In other pages usedDefault tells that a character had no code.
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL* used = utf8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, used);
    if (n <= 0 || usedDefault) return false;
    out->resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                               out->data(), n, nullptr, used) == n &&
           !usedDefault;
}

class WindowsConverter : public ICodePageConverter {
public:
    explicit WindowsConverter(UINT codePage) : m_codePage(codePage) {}

    bool ToAnsi(const std::string& utf8, std::string* ansi, std::size_t* bad) const override {
        // One character at a time, so a failure names where it is.
        ansi->clear();
        ansi->reserve(utf8.size());  // never regrown: no copies of a PIN left behind
        std::wstring wide;
        std::string piece;
        bool ok = true;
        for (std::size_t at = 0; at < utf8.size();) {
            const std::size_t n = Utf8SequenceAt(utf8, at);
            // A length of 0 has to be caught before Widen, which accepts empty text: at would then
            // never advance. For A, a euro sign and B, at goes 0, 1, 4; in ISO-8859-1, which lacks
            // the euro, *bad is 1.
            if (n == 0 || !Widen(CP_UTF8, utf8.data() + at, n, &wide) ||
                !Narrow(m_codePage, wide, &piece)) {
                *bad = at;
                ok = false;
                break;
            }
            ansi->append(piece);
            at += n;
        }
        // Both buffers still hold the last character handled, so a failure breaks out of the loop
        // to pass here too.
        SecureWipe(wide.data(), wide.size() * sizeof(wchar_t));
        SecureWipe(piece.data(), piece.size());
        return ok;
    }

    bool ToUtf8(const std::string& ansi, std::string* utf8, std::size_t* bad) const override {
        utf8->clear();
        std::wstring wide;
        const bool ok =
            Widen(m_codePage, ansi.data(), ansi.size(), &wide) && Narrow(CP_UTF8, wide, utf8);
        SecureWipe(wide.data(), wide.size() * sizeof(wchar_t));
        if (ok) return true;
        // Find the first character that does not convert.
        std::size_t at = 0;
        while (at < ansi.size()) {
            const auto b = static_cast<BYTE>(ansi[at]);
            // In a double-byte page a lead byte takes the next byte with it. With the bytes 41 D6
            // in page 936, at stops at 1, since D6 needs a second byte that is not there.
            const std::size_t n = m_codePage != CP_UTF8 && IsDBCSLeadByteEx(m_codePage, b) ? 2 : 1;
            if (at + n > ansi.size() || !Widen(m_codePage, ansi.data() + at, n, &wide)) break;
            at += n;
        }
        *bad = std::min(at, ansi.size() == 0 ? 0 : ansi.size() - 1);
        return false;
    }

private:
    UINT m_codePage;
};

}  // namespace

std::unique_ptr<ICodePageConverter> OpenCodePageConverter(const std::string& name) {
    const std::optional<UINT> cp = CodePageNumber(name);
    // CP99999 has a readable number but names no page, so it gives a null pointer just as an
    // unreadable name does.
    if (!cp || !IsValidCodePage(*cp)) return nullptr;
    return std::make_unique<WindowsConverter>(*cp);
}

const char* CodePageNamesHint() { return "GBK, UTF-8 or CP<number>"; }

}  // namespace ordelin::scripting
