// UTF-8 text to the UTF-16 the Windows API takes, for the bridge's Windows files.
#ifndef ORDELIN_BRIDGE_WIN32_TEXT_H
#define ORDELIN_BRIDGE_WIN32_TEXT_H

#include <windows.h>

#include <cstddef>
#include <string>

namespace ordelin::bridge {

// "" for text that is not UTF-8.
inline std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_WIN32_TEXT_H
