// The fault guard around the key device library takes only faults inside its
// entry points: after the control has called the library, a fault in the
// program's own code still ends the program.
//
// usage: fault_check.exe PATH\Ordelin.ocx   (a faulting library beside it)
// Prints "calling the library" and the control's answer, then "faulting" and
// faults; "survived" would mean the fault was swallowed.
#include <oaidl.h>
#include <ocidl.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "comserver/guids.h"

namespace {

volatile std::uintptr_t badAddress = 16;

HRESULT Call(IDispatch* disp, DISPID id, VARIANT* arg, VARIANT* result) {
    DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
    return disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryA(argv[1]);
    using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto getClassObject = module ? reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void (*)()>(
                                       GetProcAddress(module, "DllGetClassObject")))
                                 : nullptr;
    IClassFactory* factory = nullptr;
    IDispatch* disp = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(ordelin::com::ToIid(ordelin::hosting::kControlClsid),
                              IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp)))) {
        std::printf("no control\n");
        return 3;
    }
    VARIANT quiet;
    VariantInit(&quiet);
    V_VT(&quiet) = VT_BOOL;
    V_BOOL(&quiet) = VARIANT_FALSE;
    Call(disp, 11, &quiet, nullptr);
    std::printf("calling the library\n");
    VARIANT found;
    VariantInit(&found);
    Call(disp, 10, nullptr, &found);
    std::printf("WebKeyExist %ld\n",
                V_VT(&found) == VT_I4 ? static_cast<long>(V_I4(&found)) : -99L);
    std::printf("faulting\n");
    std::fflush(stdout);
    *reinterpret_cast<volatile int*>(badAddress) = 1;
    std::printf("survived\n");
    return 0;
}
