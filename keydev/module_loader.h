// Finding and opening the key device library: the one platform operation the
// binding needs, behind an interface so tests can hand out a scripted library.
#ifndef ORDELIN_KEYDEV_MODULE_LOADER_H
#define ORDELIN_KEYDEV_MODULE_LOADER_H

#include <memory>

namespace ordelin::keydev {

// The library's file name as the control asks for it (no folder).
extern const char KEY_LIBRARY_FILE_NAME[];

class IModuleLoader {
public:
    virtual ~IModuleLoader() = default;
    // Loads the library named by its bare file name; nullptr when it cannot be
    // loaded. Each successful Open is matched by one Release.
    virtual void* Open(const char* bareName) = 0;
    // The address of an exported name, nullptr when the library lacks it.
    virtual void* Symbol(void* module, const char* name) = 0;
    virtual void Release(void* module) = 0;
};

// The platform's loader. It never looks in the current directory: on Windows
// the control's own folder (by full path) comes first, then the system's
// default directories; elsewhere the absolute folders of LD_LIBRARY_PATH, the
// program's own folder, then the dynamic loader's search (library_search.h).
std::unique_ptr<IModuleLoader> MakeSystemModuleLoader();

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_MODULE_LOADER_H
