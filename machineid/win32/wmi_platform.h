// The Windows management service (WMI) through COM. The calling thread must
// have initialised COM; this backend never initialises or uninitialises it.
// Text conversions use the process's ANSI code page (CP_ACP).
#ifndef ORDELIN_MACHINEID_WIN32_WMI_PLATFORM_H
#define ORDELIN_MACHINEID_WIN32_WMI_PLATFORM_H

#include "machineid/hardware_ids.h"

namespace ordelin::machineid {

class WmiManagementPlatform : public IManagementPlatform {
public:
    HResult CreateLocator(std::unique_ptr<IWmiLocator>& locator) override;
    std::u16string AnsiToWide(const std::string& ansi) const override;
    std::string WideToAnsi(const std::u16string& wide) const override;
};

}  // namespace ordelin::machineid

#endif  // ORDELIN_MACHINEID_WIN32_WMI_PLATFORM_H
