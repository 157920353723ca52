// The command lines a browser starts a native-messaging host with, told apart
// from the commands a person types.
#ifndef ORDELIN_BRIDGE_LAUNCH_ARGS_H
#define ORDELIN_BRIDGE_LAUNCH_ARGS_H

#include <optional>
#include <string>
#include <vector>

namespace ordelin::bridge {

// Checks the arguments (without the program's name) of a start by a browser:
// none; the calling Chromium-family extension's origin
// "chrome-extension://ID/" (ID: 32 letters a-p), followed on Windows by
// "--parent-window=N"; or Firefox's host manifest (an absolute path) and the
// extension's id ("name@domain" or "{GUID}"). Nullopt when they fit one of
// these; otherwise the first argument that does not.
std::optional<std::string> FirstNonBrowserArgument(const std::vector<std::string>& args);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_LAUNCH_ARGS_H
