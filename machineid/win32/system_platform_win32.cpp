/*
 * Supplies the Windows build's management platform, a new WMI-backed object for each call.
 */
#include "machineid/system_platform.h"
#include "machineid/win32/wmi_platform.h"

namespace ordelin::machineid {

std::unique_ptr<IManagementPlatform> MakeSystemManagementPlatform() {
    return std::make_unique<WmiManagementPlatform>();
}

}  // namespace ordelin::machineid
