#include "keydev/call_guard.h"

namespace ordelin::keydev {

namespace {

// Per thread: a control and its calls live on the thread that created it.
// Where thread storage is emulated its first use on a thread allocates; the
// scan reads the count before its first library call, so the count is never
// first touched just after a fault, while the abandoned library frames may
// still hold the heap's lock.
thread_local std::uint64_t containedFaults = 0;

}  // namespace

std::uint64_t ContainedFaults() { return containedFaults; }

void CountContainedFault() { ++containedFaults; }

}  // namespace ordelin::keydev
