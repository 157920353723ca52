// Calls into the key device library under a guard: a hardware fault raised
// inside one of its entry points (an access violation, an illegal
// instruction) ends that call with a failure result instead of ending the
// process that hosts the control.
#ifndef ORDELIN_KEYDEV_CALL_GUARD_H
#define ORDELIN_KEYDEV_CALL_GUARD_H

#include <cstdint>

#include "keydev/key_library.h"

namespace ordelin::keydev {

// What a guarded entry point returns when the library faulted inside it: a
// failure like any other nonzero result.
constexpr std::int32_t LIBRARY_FAULT_RESULT = -1;

// How many faults the guard has taken on the calling thread so far. A fault
// ends its call with LIBRARY_FAULT_RESULT, which a library may also return as
// a plain failure; a caller that must tell the two apart (the slot scan, where
// a fault is a failure of the scan and a refused slot is not) compares this
// before and after the call.
std::uint64_t ContainedFaults();

// Counts one fault taken on the calling thread: the guard's part, once the
// faulting call has been abandoned.
void CountContainedFault();

// Replaces each entry point of a freshly bound table with a guarded one that
// calls it. The guarded entry points call the table bound last, which is the
// one module the system loader hands out for the library's name. Where the
// platform offers no such guard the table is left as it is.
void GuardEntryPoints(KeyLibraryTable& table);

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_CALL_GUARD_H
