// The fault guard around the key device library takes only faults inside its
// entry points, and leaves the thread's own fault handling as it was: after
// a fault inside the library, a handler of the program's own still catches
// its faults, and a fault in the program's own code still ends the program.
//
// usage: fault_check.exe PATH\Ordelin.ocx ORDER-FILE
//   (the faulting library beside the control, reading its orders from
//   ORDER-FILE as VZ_FAULT_FILE names it)
// Prints the answers, then "faulting" and faults. The program's own
// unhandled-exception filter reports the fault ("unhandled CODE") and lets
// the system end the process with the fault's code: the fault went past every
// other handler. "survived" would mean it was swallowed. No debugger is
// started, so the exit status is the fault's and never the debugger's.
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

bool Order(const char* path, const char* text) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
}

LONG WINAPI ReportUnhandled(EXCEPTION_POINTERS* info) {
    std::printf("unhandled %08lx\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

long LongResult(IDispatch* disp, DISPID id) {
    VARIANT r;
    VariantInit(&r);
    Call(disp, id, nullptr, &r);
    const long value = V_VT(&r) == VT_I4 ? static_cast<long>(V_I4(&r)) : -99L;
    VariantClear(&r);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    SetUnhandledExceptionFilter(&ReportUnhandled);
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryA(argv[1]);
    using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto getClassObject = module ? reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void (*)()>(
                                       GetProcAddress(module, "DllGetClassObject")))
                                 : nullptr;
    IClassFactory* factory = nullptr;
    IDispatch* disp = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(ordelin::com::ToIid(ordelin::hosting::CONTROL_CLSID),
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
    Order(argv[2], "");
    std::printf("WebKeyExist %ld\n", LongResult(disp, 10));

    // WebGetKeySn with the library faulting in VZGetSerial: code 15.
    VARIANT serial;
    VariantInit(&serial);
    const bool ordered = Order(argv[2], "fault VZGetSerial");
    Call(disp, 6, nullptr, &serial);
    const bool empty = V_VT(&serial) == VT_BSTR && SysStringLen(V_BSTR(&serial)) == 0;
    VariantClear(&serial);
    std::printf("faulted WebGetKeySn %s, code %ld\n", ordered && empty ? "empty" : "not empty",
                LongResult(disp, 12));
    Order(argv[2], "");

    // The frame handlers of the thread still work: the probe's own handler
    // takes its fault.
    std::printf("probe %s\n",
                IsBadReadPtr(reinterpret_cast<const void*>(badAddress), 4) ? "refused" : "read");
    std::printf("WebKeyExist %ld\n", LongResult(disp, 10));
    std::printf("faulting\n");
    std::fflush(stdout);
    *reinterpret_cast<volatile int*>(badAddress) = 1;
    std::printf("survived\n");
    return 0;
}
