// A small management service of our own for Linux: it answers the two queries
// the control makes ("SELECT * FROM Win32_Processor" and
// "SELECT * FROM Win32_DiskDrive" over ROOT\CIMV2, language WQL) from what the
// kernel and udev expose without root.
//
//   Win32_Processor: one object per physical package (from /proc/cpuinfo
//     "physical id", else /sys/devices/system/cpu/cpuN/topology), each with
//     "ProcessorId" = CPUID leaf 1 EDX then EAX as 16 upper-case hex digits on
//     x86; elsewhere the property is absent.
//   Win32_DiskDrive: one object per whole disk listed in /sys/block (no loop,
//     RAM, device-mapper, RAID, optical, floppy or network block devices),
//     ordered by device number; "SerialNumber" from the kernel's serial
//     attribute, else udev's ID_SERIAL_SHORT, else ""; "Signature" from the
//     disk identifier of an MBR partition table when the disk node is
//     readable, else absent.
//
// Text: the identifiers are ASCII. Our side of the conversion treats ASCII as
// the common ground of every ANSI code page: bytes 0x00-0x7F map to the same
// UTF-16 code units and back; anything else becomes U+FFFD on the way in and
// '?' on the way out, as an unmappable character does on Windows.
#ifndef ORDELIN_MACHINEID_LINUX_LINUX_PLATFORM_H
#define ORDELIN_MACHINEID_LINUX_LINUX_PLATFORM_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machineid/hardware_ids.h"

namespace ordelin::machineid {

// Prefix of /sys, /proc, /run/udev and /dev on the running system.
inline constexpr char LINUX_SYSTEM_ROOT[] = "";

// Returns the processor id of the CPU we run on, or nothing where there is none.
using ProcessorIdReader = std::function<std::optional<std::string>()>;

// CPUID leaf 1 as "%08X%08X" of EDX, EAX; nothing on non-x86 machines.
std::optional<std::string> ReadCpuidProcessorId();

// One result object: property name -> value.
struct LinuxWmiObject {
    std::vector<std::pair<std::string, WmiValue>> properties;
};

class LinuxManagementPlatform : public IManagementPlatform {
public:
    // `root` is prepended to every system path ("" on the running system, a
    // fixture tree in tests).
    explicit LinuxManagementPlatform(std::string root = LINUX_SYSTEM_ROOT,
                                     ProcessorIdReader readProcessorId = ReadCpuidProcessorId);

    HResult CreateLocator(std::unique_ptr<IWmiLocator>& locator) override;
    std::u16string AnsiToWide(const std::string& ansi) const override;
    std::string WideToAnsi(const std::u16string& wide) const override;

    // The objects a query over the class would enumerate, read afresh.
    std::vector<LinuxWmiObject> ProcessorObjects() const;
    std::vector<LinuxWmiObject> DiskDriveObjects() const;

private:
    std::string m_root;
    ProcessorIdReader m_readProcessorId;
};

}  // namespace ordelin::machineid

#endif  // ORDELIN_MACHINEID_LINUX_LINUX_PLATFORM_H
