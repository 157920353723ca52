// Builds without a Public Suffix List (the Windows build: MinGW has no
// libpsl). Without one, whether "*.DOMAIN" spans other people's names cannot be
// told, so no wildcard entry is accepted: the administrator lists origins.
#include "bridge/origin_policy.h"

namespace ordelin::bridge {

std::optional<bool> IsPublicSuffix(const std::string& /*domain*/) { return std::nullopt; }

}  // namespace ordelin::bridge
