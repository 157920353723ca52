// Windows only: the full path of a loaded module, for code that must find
// files beside its own DLL by full path rather than through a search.
#ifndef ORDELIN_KEYDEV_WIN32_MODULE_PATH_H
#define ORDELIN_KEYDEV_WIN32_MODULE_PATH_H

#include <windows.h>

#include <string>

namespace ordelin::keydev {

// GetModuleFileNameW without a length limit below the system's own; "" on failure.
std::wstring ModuleFileName(HMODULE module);

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_WIN32_MODULE_PATH_H
