// Text at the scriptable boundary: BSTRs (UTF-16) to and from the 8-bit text
// the control works in (the ANSI code page), and UTF-8 for the registry seam.
#ifndef ORDELIN_COMSERVER_TEXT_H
#define ORDELIN_COMSERVER_TEXT_H

#include <windows.h>

#include <string>

namespace ordelin::com {

// A null BSTR is an empty string.
std::string BstrToAnsi(BSTR text);
// A new BSTR (never null); the caller frees it.
BSTR AnsiToBstr(const std::string& text);

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text, int length = -1);

// A copy in task memory (CoTaskMemAlloc), as COM out-strings are returned.
LPOLESTR CoTaskStrDup(const std::wstring& text);

// A string resource of this module; empty when there is none.
std::wstring LoadModuleString(UINT id);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_TEXT_H
