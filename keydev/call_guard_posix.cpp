#include "keydev/call_guard.h"

namespace ordelin::keydev {

// A fault in a shared object is a signal here; no guard is kept.
void GuardEntryPoints(KeyLibraryTable&) {}

}  // namespace ordelin::keydev
