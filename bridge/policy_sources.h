// Where the allowed origins come from, and how the sources found there
// combine. The machine's policy is the administrator's: when one exists, the
// user's own file and the override file of the environment add nothing
// unless it says "allow_user_policy": true. With no machine policy the user's
// file adds origins, and the override file (for tests) replaces it.
#ifndef ORDELIN_BRIDGE_POLICY_SOURCES_H
#define ORDELIN_BRIDGE_POLICY_SOURCES_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/origin_policy.h"

namespace ordelin::bridge {

// The environment variable naming a policy file used instead of every other.
constexpr const char* POLICY_OVERRIDE_VARIABLE = "ORDELIN_BRIDGE_POLICY";

// Whose a policy source is.
enum class PolicyOwner {
    Machine,   // the administrator's: /etc, HKLM, %ProgramData%
    User,      // the user's own file
    Override,  // the file ORDELIN_BRIDGE_POLICY names
};

// One place a policy may be kept, and what it held when read.
struct PolicySource {
    std::string name;                    // a file's path or a registry value's name
    std::optional<std::string> content;  // nullopt when there is nothing there
    PolicyOwner owner = PolicyOwner::Machine;
};

struct LoadedPolicy {
    OriginPolicy policy;
    std::string hint;              // where an administrator lists origins, for messages
    std::vector<std::string> log;  // per source: what it gave, or why nothing; dropped entries
    bool machinePolicy = false;    // a machine policy exists (even an empty or broken one)
    bool allowUserPolicy = false;  // ... and lets the user's files add origins
    std::string pinentry;          // the dialog program a policy in force names; "" for none
};

// Combines the sources, machine ones first. A source that is missing, empty
// or malformed adds nothing, and a bad entry drops only itself; the log says
// which and why.
LoadedPolicy CombinePolicies(const std::vector<PolicySource>& sources);

// The policy as it stands, for `ordelin-bridge status`: sources read, origins
// allowed with their rules, entries dropped with reasons.
void PrintPolicy(const LoadedPolicy& loaded, std::ostream& out);

// The file's content, or nullopt when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Where a policy may be kept on this kind of system.
struct PolicyPlace {
    std::string path;
    PolicyOwner owner;
};
struct PolicyPlaces {
    std::vector<PolicyPlace> files;
    bool machineRegistryValue = false;  // Windows: the machine-wide registry value comes first
};
PolicyPlaces PolicyPlacesFor(bool windows, const std::optional<std::string>& overrideFile,
                             const std::optional<std::string>& home,
                             const std::optional<std::string>& xdgConfigHome,
                             const std::optional<std::string>& programData,
                             const std::optional<std::string>& appData);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_POLICY_SOURCES_H
