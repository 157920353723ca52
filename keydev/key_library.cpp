#include "keydev/key_library.h"

#include <map>
#include <mutex>

#include "keydev/call_guard.h"

namespace ordelin::keydev {

namespace {

// The process-wide binding, its module, and how many live loads hold each
// module. The table is dropped when the last load of its module goes, so it
// never outlives that module. Loads are counted by module, not by loader
// object: two controls with loaders of their own get the same module from the
// system and share one count, and a control bound to another module in
// between does not reset it.
struct Binding {
    std::mutex lock;
    KeyLibrary library;
    void* module = nullptr;  // the module the table was bound from
    std::map<void*, int> loads;
};

Binding& TheBinding() {
    static Binding b;
    return b;
}

// Looks every name up in binding order; false at the first one missing.
bool BindAll(IModuleLoader& loader, void* module, KeyLibraryTable& t) {
#define ORDELIN_KEYDEV_BIND(name, ret, params)    \
    if (void* p = loader.Symbol(module, #name))   \
        t.name = reinterpret_cast<PFN_##name>(p); \
    else                                          \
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
    void* module = loader->Open(KEY_LIBRARY_FILE_NAME);
    if (!module) return 0;
    m_loader = loader;
    m_module = module;

    b.module = module;
    ++b.loads[module];

    KeyLibraryTable table;
    if (!BindAll(*loader, module, table)) return 0;
    GuardEntryPoints(table);
    b.library.fn = table;
    b.library.bound = true;
    return 1;
}

void KeyLibraryLoad::Release() {
    if (!m_module) return;
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    const auto held = b.loads.find(m_module);
    if (held != b.loads.end() && --held->second == 0) {
        b.loads.erase(held);
        if (b.module == m_module) {
            b.library = KeyLibrary{};
            b.module = nullptr;
        }
    }
    m_loader->Release(m_module);
    m_loader = nullptr;
    m_module = nullptr;
}

KeyLibraryLoad::~KeyLibraryLoad() { Release(); }

}  // namespace ordelin::keydev
