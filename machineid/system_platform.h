// The management service of the machine we run on: WMI over COM on Windows
// (the caller's thread must have initialised COM), our own sysfs/procfs layer
// on Linux.
#ifndef ORDELIN_MACHINEID_SYSTEM_PLATFORM_H
#define ORDELIN_MACHINEID_SYSTEM_PLATFORM_H

#include <memory>

#include "machineid/hardware_ids.h"

namespace ordelin::machineid {

std::unique_ptr<IManagementPlatform> MakeSystemManagementPlatform();

}  // namespace ordelin::machineid

#endif  // ORDELIN_MACHINEID_SYSTEM_PLATFORM_H
