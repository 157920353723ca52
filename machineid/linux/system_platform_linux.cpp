/*
 * Selects the Linux backend with its default root and processor id reader.
 */
#include "machineid/linux/linux_platform.h"
#include "machineid/system_platform.h"

namespace ordelin::machineid {

std::unique_ptr<IManagementPlatform> MakeSystemManagementPlatform() {
    return std::make_unique<LinuxManagementPlatform>();
}

}  // namespace ordelin::machineid
