#include "keydev/call_guard.h"

namespace ordelin::keydev {

namespace {

// Per thread: a control and its calls live on the thread that created it.
thread_local std::uint64_t containedFaults = 0;

}  // namespace

std::uint64_t ContainedFaults() { return containedFaults; }

void CountContainedFault() { ++containedFaults; }

}  // namespace ordelin::keydev
