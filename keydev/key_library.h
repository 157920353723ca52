// The process-wide binding of the key device library: its module and its 18
// entry points. Every control construction loads the library and binds the
// entry points again; every destruction releases the one load it made.
#ifndef ORDELIN_KEYDEV_KEY_LIBRARY_H
#define ORDELIN_KEYDEV_KEY_LIBRARY_H

#include "keydev/module_loader.h"
#include "keydev/vz_hard_api.h"

namespace ordelin::keydev {

// The entry points, one member per name, in binding order.
struct KeyLibraryTable {
#define ORDELIN_KEYDEV_MEMBER(name, ret, params) PFN_##name name = nullptr;
    VZ_ENTRY_POINTS(ORDELIN_KEYDEV_MEMBER)
#undef ORDELIN_KEYDEV_MEMBER
};

// What a token operation works with: the bound entry points, or none when the
// library is unavailable (then no entry point may be called).
struct KeyLibrary {
    bool bound = false;
    KeyLibraryTable fn;
};

// The binding as it stands now (a copy, so a call works on one consistent table).
KeyLibrary CurrentKeyLibrary();

// One load of the library, held by one control from construction to destruction.
class KeyLibraryLoad {
public:
    KeyLibraryLoad() = default;
    ~KeyLibraryLoad();
    KeyLibraryLoad(const KeyLibraryLoad&) = delete;
    KeyLibraryLoad& operator=(const KeyLibraryLoad&) = delete;

    // Loads the library by its bare name and binds the entry points in order,
    // replacing the process-wide binding. 1 when all 18 are bound; 0 when the
    // file cannot be loaded or a name is missing (the library is then
    // unavailable). A second call first releases the earlier load.
    int LoadKeyLibrary(IModuleLoader* loader);

    // Gives back the load, if the file was loaded. Also done by the destructor.
    void Release();

    bool IsLoaded() const { return m_module != nullptr; }

private:
    IModuleLoader* m_loader = nullptr;
    void* m_module = nullptr;
};

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_KEY_LIBRARY_H
