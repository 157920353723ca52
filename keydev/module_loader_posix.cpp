/*
 * Opens the key device library with dlopen once a separate step has chosen what to open. Open asks
 * ChooseSystemKeyLibrary, which gathers the folders from the environment and the process and
 * passes them with two file probes to ChooseKeyLibrary. A refusal gives nullptr, just as a failed
 * dlopen does. The loader object keeps no state, so the caller carries the handle from Open to
 * Symbol and Release.
 */
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "keydev/library_search.h"
#include "keydev/module_loader.h"

namespace ordelin::keydev {

const char KEY_LIBRARY_FILE_NAME[] = "libVZ_HARD_API.so";

namespace {

// realpath resolves links and dot segments but needs an existing path; any failure becomes "".
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// stat follows links, so a link to a regular file counts, while a folder or dangling link does
// not.
bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/opt/app/prog" gives "/opt/app"; a path without a slash, such as Canonical's "" on failure,
// gives "".
std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class PosixModuleLoader final : public IModuleLoader {
public:
    void* Open(const char* bareName) override {
        // A bare name alone would let the dynamic loader read an empty element
        // of LD_LIBRARY_PATH as the current directory, and would search in an
        // order that depends on how the program was linked.
        const LibraryChoice choice = ChooseSystemKeyLibrary(bareName);
        switch (choice.kind) {
            case LibraryChoice::Kind::Path:
                // RTLD_NOW makes unresolved functions fail here instead of at a later call;
                // RTLD_LOCAL keeps the library's symbols from resolving references in libraries
                // loaded afterwards.
                return dlopen(choice.path.c_str(), RTLD_NOW | RTLD_LOCAL);
            case LibraryChoice::Kind::SystemSearch:
                return dlopen(bareName, RTLD_NOW | RTLD_LOCAL);
            case LibraryChoice::Kind::Refused:
                break;
        }
        return nullptr;
    }
    void* Symbol(void* module, const char* name) override { return dlsym(module, name); }
    void Release(void* module) override { dlclose(module); }
};

}  // namespace

LibraryChoice ChooseSystemKeyLibrary(const std::string& fileName) {
    LibrarySearchPlaces places;
    if (const char* list = std::getenv("LD_LIBRARY_PATH")) places.libraryPath = list;
    // The link names the running executable, so starting it through a symbolic link still yields
    // its real folder.
    places.ownFolder = Folder(Canonical("/proc/self/exe"));
    places.currentFolder = Canonical(".");
    return ChooseKeyLibrary(fileName, places, {IsFile, Canonical});
}

std::unique_ptr<IModuleLoader> MakeSystemModuleLoader() {
    return std::make_unique<PosixModuleLoader>();
}

}  // namespace ordelin::keydev
