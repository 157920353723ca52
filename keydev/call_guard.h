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

// Replaces each entry point of a freshly bound table with a guarded one that
// calls it. The guarded entry points call the table bound last, which is the
// one module the system loader hands out for the library's name. Where the
// platform offers no such guard the table is left as it is.
void GuardEntryPoints(KeyLibraryTable& table);

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_CALL_GUARD_H
