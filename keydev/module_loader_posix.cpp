#include <dlfcn.h>

#include "keydev/module_loader.h"

namespace ordelin::keydev {

const char kKeyLibraryFileName[] = "libVZ_HARD_API.so";

namespace {

class PosixModuleLoader final : public IModuleLoader {
public:
    void* Open(const char* bareName) override {
        // A bare name makes dlopen use the normal search (rpath, LD_LIBRARY_PATH,
        // the cache, the system folders); the current directory is not in it.
        return dlopen(bareName, RTLD_NOW | RTLD_LOCAL);
    }
    void* Symbol(void* module, const char* name) override { return dlsym(module, name); }
    void Release(void* module) override { dlclose(module); }
};

}  // namespace

std::unique_ptr<IModuleLoader> MakeSystemModuleLoader() {
    return std::make_unique<PosixModuleLoader>();
}

}  // namespace ordelin::keydev
