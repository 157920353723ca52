// Where the allowed origins come from, and how the files found there combine:
// the machine's policy (an administrator's), then the user's own file, each
// adding origins; an override file for tests replaces both.
#ifndef ORDELIN_BRIDGE_POLICY_SOURCES_H
#define ORDELIN_BRIDGE_POLICY_SOURCES_H

#include <optional>
#include <string>
#include <vector>

#include "bridge/origin_policy.h"

namespace ordelin::bridge {

// The environment variable naming a policy file used instead of every other.
constexpr const char* POLICY_OVERRIDE_VARIABLE = "ORDELIN_BRIDGE_POLICY";

// One place a policy may be kept, and what it held when read.
struct PolicySource {
    std::string name;                    // a file's path or a registry value's name
    std::optional<std::string> content;  // nullopt when there is nothing there
};

struct LoadedPolicy {
    OriginPolicy policy;
    std::string hint;              // where an administrator lists origins, for messages
    std::vector<std::string> log;  // one line per source: what it gave, or why nothing
};

// Combines the sources in order. A source that is missing, empty or malformed
// adds nothing; its log line says which and why.
LoadedPolicy CombinePolicies(const std::vector<PolicySource>& sources);

// The file's content, or nullopt when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Where a policy may be kept on this kind of system, in the order they
// combine. env reads an environment variable (nullopt when unset).
struct PolicyPlaces {
    std::vector<std::string> files;
    bool machineRegistryValue = false;  // Windows: the machine-wide registry value comes first
};
PolicyPlaces PolicyPlacesFor(bool windows, const std::optional<std::string>& overrideFile,
                             const std::optional<std::string>& home,
                             const std::optional<std::string>& xdgConfigHome,
                             const std::optional<std::string>& programData,
                             const std::optional<std::string>& appData);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_POLICY_SOURCES_H
