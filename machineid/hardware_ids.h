// Machine identifiers read from the management service (disk and processor).
// PLACEHOLDER CONTRACT: the machine-identity work replaces the body of this
// header; the names below stay as they are because the control uses them.
#ifndef ORDELIN_MACHINEID_HARDWARE_IDS_H
#define ORDELIN_MACHINEID_HARDWARE_IDS_H

#include <cstdint>
#include <ostream>
#include <string>

namespace ordelin::machineid {

// The platform's management service (WMI on Windows, our own layer on Linux).
class IManagementPlatform;

// The query context: members of the control, filled and released by each query.
struct WmiQueryContext {
    void* m_pLocator = nullptr;
    void* m_pServices = nullptr;
    void* m_pEnumerator = nullptr;
    void* m_pClassObject = nullptr;
    std::int32_t m_hResult = 0;
};

// First disk's serial number, else its signature in decimal, else "".
std::string WebGet_IDEID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag);
// First processor's id, else "".
std::string WebGet_CPUID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag);

}  // namespace ordelin::machineid

#endif  // ORDELIN_MACHINEID_HARDWARE_IDS_H
