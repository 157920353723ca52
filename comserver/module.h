// The module object: the instance handle and the counts of live objects and
// locks that DllCanUnloadNow answers from.
#ifndef ORDELIN_COMSERVER_MODULE_H
#define ORDELIN_COMSERVER_MODULE_H

#include <windows.h>

#include <string>

namespace ordelin::com {

class COrdelinApp {
public:
    // DLL_PROCESS_ATTACH / DLL_PROCESS_DETACH.
    BOOL InitInstance(HINSTANCE instance);
    BOOL ExitInstance();

    HINSTANCE Instance() const { return m_instance; }
    std::wstring ModulePath() const;

    void ObjectCreated() { InterlockedIncrement(&m_objects); }
    void ObjectDestroyed() { InterlockedDecrement(&m_objects); }
    void Lock() { InterlockedIncrement(&m_locks); }
    void Unlock() { InterlockedDecrement(&m_locks); }
    bool CanUnload() const { return m_objects == 0 && m_locks == 0; }

private:
    HINSTANCE m_instance = nullptr;
    volatile LONG m_objects = 0;
    volatile LONG m_locks = 0;
};

extern COrdelinApp theApp;

// Counts one live COM object of the module for as long as it exists.
class ModuleObjectCount {
public:
    ModuleObjectCount() { theApp.ObjectCreated(); }
    ~ModuleObjectCount() { theApp.ObjectDestroyed(); }
    ModuleObjectCount(const ModuleObjectCount&) = delete;
    ModuleObjectCount& operator=(const ModuleObjectCount&) = delete;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_MODULE_H
