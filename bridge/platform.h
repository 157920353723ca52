// The little the bridge needs from the operating system, implemented once per
// platform: binary standard streams, COM on Windows, this program's path, environment
// variables, the registry on Windows.
#ifndef ORDELIN_BRIDGE_PLATFORM_H
#define ORDELIN_BRIDGE_PLATFORM_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "bridge/host_manifest.h"

namespace ordelin::bridge {

bool IsWindowsHost();
// Standard input and output pass bytes through unchanged (no newline
// translation on Windows); on Windows COM is set up for this thread, for the
// machine-identity queries; on Linux the process is not dumpable.
void PrepareToServe();
// Reads up to n bytes of standard input straight from the descriptor, with no
// stream buffer that would keep a copy of request bytes: the count read, 0 at
// its end, -1 on an error.
long ReadStandardInput(char* to, std::size_t n);
// For `status`: what shows the person's dialog here, given the policy's
// pinentry setting (Linux).
std::string DialogText(const std::string& configuredPinentry);
// The usable size of a block std::malloc returned (at least what was asked).
std::size_t HeapBlockSize(void* block);
// Whether this process runs with the administrator's rights (root; on Windows
// a member of Administrators with its rights in force).
bool IsAdministrator();
// The absolute path of the running program; "" when it cannot be told.
std::string ExecutablePath();
std::optional<std::string> Environment(const char* name);
// Windows: the machine-wide policy, the JSON text of the registry value
// HKLM\SOFTWARE\Policies\Ordelin\Bridge "Policy"; nullopt when not there.
std::optional<std::string> MachinePolicyValue();
// The name MachinePolicyValue reads, for messages.
const char* MachinePolicyValueName();
// The system's registry on Windows; nullptr elsewhere.
std::unique_ptr<IRegistry> MakeSystemRegistry();

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_PLATFORM_H
