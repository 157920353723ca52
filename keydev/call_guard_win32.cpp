// The guard around the key device library's entry points on Windows.
//
// Each guarded entry point marks the thread as inside a library call and keeps
// a jump buffer (__builtin_setjmp: stack, frame and resume address only, no
// unwinding). A vectored exception handler takes the hardware faults raised
// on a thread so marked, and resumes that thread in ResumeAfterFault on the
// dead part of its stack below the guarded frame; from there a jump back into
// the guarded frame returns the failure result. The faulting library frames
// are abandoned, not unwound: whatever they held stays held (a lock of the
// library, memory it allocated), which is the price of keeping the host alive.
//
// Only faults on a marked thread are taken, and only the codes of a bad
// access or instruction. A stack overflow is not taken (its guard page would
// stay spent), nor are software exceptions (a C++ exception the library
// throws and catches itself still reaches its own handler). As the handler is
// consulted before any frame's own handler, a library that relies on
// catching its own access violations has them taken as failures too. A host
// that enforces hardware-protected return stacks on every module may refuse
// the changed context or the jump back; there the fault ends it as before.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "keydev/call_guard.h"

namespace ordelin::keydev {

namespace {

// One guarded call in progress on a thread.
struct GuardFrame {
    void* jumpBuffer[5] = {};
    GuardFrame* outer = nullptr;     // the call this one is nested in
    std::uintptr_t stackMark = 0;    // just below the guarded frame
    void* exceptionChain = nullptr;  // the thread's handler chain (32-bit x86)
    DWORD faultCode = 0;             // set by the handler
};

// The thread's innermost guarded call is kept in a system TLS slot, not in a
// thread_local: the handler reads it on whatever thread faulted, and reading
// a slot never allocates.
std::atomic<DWORD> tlsSlot{TLS_OUT_OF_INDEXES};

bool Contained(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return true;
        default:
            return false;
    }
}

GuardFrame* CurrentFrame(DWORD slot) {
    const DWORD lastError = GetLastError();  // TlsGetValue clears it
    auto* frame = static_cast<GuardFrame*>(TlsGetValue(slot));
    SetLastError(lastError);
    return frame;
}

#if defined(__i386__)
// The head of the thread's chain of frame handlers (its first TEB word).
void* ExceptionChain() {
    void* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}
void SetExceptionChain(void* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }
#endif

// Entered from the handler's changed context, on the stack below the guarded
// frame; jumps back into that frame.
[[noreturn]] __attribute__((noinline, used)) void ResumeAfterFault() {
    GuardFrame* frame = CurrentFrame(tlsSlot.load(std::memory_order_acquire));
#if defined(__i386__)
    // The abandoned frames may have registered handlers of their own.
    SetExceptionChain(frame->exceptionChain);
#endif
    __builtin_longjmp(frame->jumpBuffer, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const DWORD slot = tlsSlot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES || !Contained(info->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    GuardFrame* frame = CurrentFrame(slot);
    if (!frame || frame->faultCode != 0) return EXCEPTION_CONTINUE_SEARCH;
    frame->faultCode = info->ExceptionRecord->ExceptionCode;

    // A fresh call's stack: 16-byte aligned before the (absent) return address.
    const std::uintptr_t stack = (frame->stackMark - 512) & ~static_cast<std::uintptr_t>(15);
    CONTEXT* context = info->ContextRecord;
#if defined(__x86_64__)
    context->Rsp = stack - 8;
    context->Rip = reinterpret_cast<DWORD64>(&ResumeAfterFault);
#elif defined(__i386__)
    context->Esp = static_cast<DWORD>(stack - 4);
    context->Eip = reinterpret_cast<DWORD>(&ResumeAfterFault);
#else
    return EXCEPTION_CONTINUE_SEARCH;
#endif
    context->EFlags &= ~static_cast<DWORD>(0x400);  // the direction flag, clear at every call
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The slot and the handler, from the first guarded binding until the module
// is unloaded (the handler must not outlive the code it points to).
class FaultHandler {
public:
    FaultHandler() {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) return;
        m_handler = AddVectoredExceptionHandler(1, &OnException);
        if (!m_handler) {
            TlsFree(slot);
            return;
        }
        m_slot = slot;
        tlsSlot.store(slot, std::memory_order_release);
    }
    ~FaultHandler() {
        if (!m_handler) return;
        RemoveVectoredExceptionHandler(m_handler);
        tlsSlot.store(TLS_OUT_OF_INDEXES, std::memory_order_release);
        TlsFree(m_slot);
    }
    FaultHandler(const FaultHandler&) = delete;
    FaultHandler& operator=(const FaultHandler&) = delete;

    bool Installed() const { return m_handler != nullptr; }

private:
    PVOID m_handler = nullptr;
    DWORD m_slot = TLS_OUT_OF_INDEXES;
};

// An address just below the caller's frame: the library's frames lie below it.
__attribute__((noinline)) std::uintptr_t StackMark() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Marks the thread as inside a guarded call; false when there is no handler.
__attribute__((noinline)) bool Enter(GuardFrame& frame, std::uintptr_t mark) {
    const DWORD slot = tlsSlot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return false;
    frame.outer = CurrentFrame(slot);
    frame.stackMark = mark;
#if defined(__i386__)
    frame.exceptionChain = ExceptionChain();
#endif
    const DWORD lastError = GetLastError();
    TlsSetValue(slot, &frame);
    SetLastError(lastError);
    return true;
}

void Leave(GuardFrame& frame) {
    const DWORD lastError = GetLastError();  // what the library left for its caller
    TlsSetValue(tlsSlot.load(std::memory_order_acquire), frame.outer);
    SetLastError(lastError);
}

// The real entry points of the binding, and a guarded caller of each.
#define ORDELIN_KEYDEV_REAL(name, ret, params) std::atomic<PFN_##name> real##name{nullptr};
VZ_ENTRY_POINTS(ORDELIN_KEYDEV_REAL)
#undef ORDELIN_KEYDEV_REAL

template <class Pfn, std::atomic<Pfn>* Real>
struct Guarded;

template <class... Args, std::atomic<std::int32_t(VZAPI*)(Args...)>* Real>
struct Guarded<std::int32_t(VZAPI*)(Args...), Real> {
    static std::int32_t VZAPI Call(Args... args) {
        const auto entry = Real->load(std::memory_order_acquire);
        GuardFrame frame;
        if (!Enter(frame, StackMark())) return entry(args...);
        if (__builtin_setjmp(frame.jumpBuffer)) {
            Leave(frame);
            CountContainedFault();
            return LIBRARY_FAULT_RESULT;
        }
        const std::int32_t result = entry(args...);
        Leave(frame);
        return result;
    }
};

}  // namespace

void GuardEntryPoints(KeyLibraryTable& table) {
    static FaultHandler handler;
    if (!handler.Installed()) return;
#define ORDELIN_KEYDEV_GUARD(name, ret, params)              \
    real##name.store(table.name, std::memory_order_release); \
    table.name = &Guarded<PFN_##name, &real##name>::Call;
    VZ_ENTRY_POINTS(ORDELIN_KEYDEV_GUARD)
#undef ORDELIN_KEYDEV_GUARD
}

}  // namespace ordelin::keydev
