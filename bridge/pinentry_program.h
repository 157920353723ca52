// Which pinentry program shows the person's dialog on Linux.
#ifndef ORDELIN_BRIDGE_PINENTRY_PROGRAM_H
#define ORDELIN_BRIDGE_PINENTRY_PROGRAM_H

#include <string>

namespace ordelin::bridge {

// The configured program when it can be run (else ""); with none configured,
// the first of pinentry-gtk-2, pinentry-qt and pinentry in /usr/bin that can,
// or "".
std::string PinentryProgram(const std::string& configured);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_PINENTRY_PROGRAM_H
