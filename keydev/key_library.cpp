#include "keydev/key_library.h"

#include <mutex>

namespace ordelin::keydev {

namespace {

// The process-wide binding, and how many live loads hold its module. The table
// is dropped when the last of them goes, so it never outlives its module. Loads
// are counted by module, not by loader object: two controls with loaders of
// their own get the same module from the system and share one count.
struct Binding {
    std::mutex lock;
    KeyLibrary library;
    void* module = nullptr;
    int loads = 0;
};

Binding& TheBinding() {
    static Binding b;
    return b;
}

// Looks every name up in binding order; false at the first one missing.
bool BindAll(IModuleLoader& loader, void* module, KeyLibraryTable& t) {
#define ORDELIN_KEYDEV_BIND(name, ret, params)                   \
    if (void* p = loader.Symbol(module, #name))                  \
        t.name = reinterpret_cast<PFN_##name>(p);                \
    else                                                         \
        return false;
    VZ_ENTRY_POINTS(ORDELIN_KEYDEV_BIND)
#undef ORDELIN_KEYDEV_BIND
    return true;
}

}  // namespace

KeyLibrary CurrentKeyLibrary() {
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.library;
}

int KeyLibraryLoad::LoadKeyLibrary(IModuleLoader* loader) {
    Release();
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    b.library = KeyLibrary{};
    if (!loader) return 0;
    void* module = loader->Open(kKeyLibraryFileName);
    if (!module) return 0;
    m_loader = loader;
    m_module = module;

    if (b.module != module) {
        b.module = module;
        b.loads = 0;
    }
    ++b.loads;

    KeyLibraryTable table;
    if (!BindAll(*loader, module, table)) return 0;
    b.library.fn = table;
    b.library.bound = true;
    return 1;
}

void KeyLibraryLoad::Release() {
    if (!m_module) return;
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.module == m_module && --b.loads == 0) {
        b.library = KeyLibrary{};
        b.module = nullptr;
    }
    m_loader->Release(m_module);
    m_loader = nullptr;
    m_module = nullptr;
}

KeyLibraryLoad::~KeyLibraryLoad() { Release(); }

}  // namespace ordelin::keydev
