// The origin policy of this machine and user, read from the places
// bridge/policy_sources.h names, for serving and for the management commands.
#ifndef ORDELIN_BRIDGE_POLICY_LOAD_H
#define ORDELIN_BRIDGE_POLICY_LOAD_H

#include <ostream>
#include <string>

#include "bridge/policy_sources.h"

namespace ordelin::bridge {

LoadedPolicy LoadPolicy();

// `status`: the policy as it stands.
void PrintPolicyStatus(std::ostream& out);

// After `install`: the file the one who ran it can edit to allow pages, or
// who to ask.
void PrintWhereToAllowPages(std::ostream& out);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_POLICY_LOAD_H
