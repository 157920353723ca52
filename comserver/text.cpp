/*
 * Converts text between UTF-16 and 8-bit encodings and makes the copies that COM callers own. The
 * converters ask Windows for the needed size first, then convert into a buffer of exactly that
 * size.
 */
#include "comserver/text.h"

#include <oleauto.h>

#include <cstring>

#include "comserver/module.h"

namespace ordelin::com {

std::string BstrToAnsi(BSTR text) {
    // SysStringLen gives 0 for a null BSTR and counts embedded nulls, which therefore survive the
    // conversion.
    const int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], bytes, nullptr, nullptr);
    return out;
}

BSTR AnsiToBstr(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int chars = length ? MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0) : 0;
    // Empty text gives a BSTR of length zero, not a null one. Null comes back only when the
    // allocation fails, and SysAllocStringLen adds the ending null itself.
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(chars));
    if (out && chars) MultiByteToWideChar(CP_ACP, 0, text.data(), length, out, chars);
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    // The Windows call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &out[0], chars);
    return out;
}

std::string WideToUtf8(const wchar_t* text, int length) {
    if (!text) return {};
    // A negative length means null-terminated text. The ending null is not counted, so it does not
    // become part of the result.
    if (length < 0) length = static_cast<int>(std::wcslen(text));
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
    return out;
}

LPOLESTR CoTaskStrDup(const std::wstring& text) {
    // Room for the ending null is included: "ab" takes (2 + 1) * 2 = 6 bytes.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (out) std::memcpy(out, text.c_str(), bytes);
    return out;
}

std::wstring LoadModuleString(UINT id) {
    const wchar_t* text = nullptr;
    // With a zero buffer length LoadStringW hands out the resource in place.
    const int length = LoadStringW(theApp.Instance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    // The resource text is not null-terminated, so the copy must use the returned length.
    return length > 0 && text ? std::wstring(text, static_cast<std::size_t>(length))
                              : std::wstring();
}

}  // namespace ordelin::com
