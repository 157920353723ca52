/*
 * Wraps a platform converter in a named CodePage and turns its bare failure offsets into readable
 * reasons. Open is the only way in from outside, so a CodePage starts out with a working
 * converter. When ToAnsi fails, Utf8SequenceAt inspects the bytes at the offset to tell a
 * character the code page lacks from malformed UTF-8.
 */
#include "scripting/codepage.h"

#include <cstdint>
#include <utility>

namespace ordelin::scripting {

namespace {

// Length of the UTF-8 sequence that a lead byte announces (1 for anything else).
std::size_t Utf8SequenceLength(unsigned char b) {
    // Looks at the lead byte alone, so it is called only where Utf8SequenceAt has accepted the
    // sequence.
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length. E0 80 80 decodes to 0, below 0x800, and is refused as overlong;
    // ED A0 80 decodes to 0xD800, a surrogate.
    static const std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

CodePage::CodePage(std::string name, std::shared_ptr<const ICodePageConverter> converter)
    : m_name(std::move(name)), m_converter(std::move(converter)) {}

std::optional<CodePage> CodePage::Open(const std::string& name, std::string* error) {
    std::unique_ptr<ICodePageConverter> converter =
        name.empty() ? nullptr : OpenCodePageConverter(name);
    if (!converter) {
        if (error)
            *error =
                "unknown code page '" + name + "' (" + CodePageNamesHint() + " shows the names)";
        return std::nullopt;
    }
    // The unique_ptr becomes a shared_ptr here, so copies of a CodePage share one converter.
    return CodePage(name, std::move(converter));
}

bool CodePage::ToAnsi(const std::string& utf8, std::string* ansi, std::string* error) const {
    std::size_t bad = 0;
    if (m_converter->ToAnsi(utf8, ansi, &bad)) return true;
    if (error) {
        // Say which it was: a real character the code page lacks, or bytes that
        // are not UTF-8 at all.
        if (bad < utf8.size() && Utf8SequenceAt(utf8, bad) != 0)
            *error = "the character '" +
                     utf8.substr(bad, Utf8SequenceLength(static_cast<unsigned char>(utf8[bad]))) +
                     "' (byte " + std::to_string(bad) + ") has no encoding in code page " + m_name;
        else
            *error = "the text is not valid UTF-8 (byte " + std::to_string(bad) + " is " +
                     HexBytes(utf8.substr(bad, 1)) + ")";
    }
    return false;
}

bool CodePage::ToUtf8(const std::string& ansi, std::string* utf8, std::string* error) const {
    // The converter must report an offset within the input, since substr throws beyond the end.
    std::size_t bad = 0;
    if (m_converter->ToUtf8(ansi, utf8, &bad)) return true;
    if (error)
        *error = "the bytes are not valid " + m_name + " text (byte " + std::to_string(bad) +
                 " starts " + HexBytes(ansi.substr(bad, 2)) + ")";
    return false;
}

std::string HexBytes(const std::string& bytes) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps the index in range: 0xB0 gives 11 and 0, hence "B0".
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

}  // namespace ordelin::scripting
