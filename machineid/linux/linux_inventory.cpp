// What the Linux backend's two classes enumerate: processor packages and
// whole disks, read from procfs, sysfs, udev's database and the disk nodes.
//
// Every path is built from the root, fixed names and names the kernel itself
// listed (a /sys/block or /sys/devices/system/cpu entry, a device number read
// from sysfs); such names are checked before use, so nothing else can steer
// what is opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <tuple>

#include "machineid/linux/linux_platform.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ordelin::machineid {
namespace {

constexpr std::size_t ATTRIBUTE_LIMIT = 4096;            // one sysfs attribute
constexpr std::size_t UDEV_RECORD_LIMIT = 64 * 1024;     // one udev database record
constexpr std::size_t CPUINFO_LIMIT = 16 * 1024 * 1024;  // /proc/cpuinfo of a big machine

// Whole-disk names of block devices that are not disk drives: loop, RAM and
// compressed-RAM disks, device-mapper and software RAID volumes, optical and
// floppy drives, network and flash-translation devices.
constexpr const char* EXCLUDED_DISK_PREFIXES[] = {
    "loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd", "mtdblock", "drbd", "rbd", "zd",
};

// A name taken from a kernel listing, safe to use as one path component.
bool IsPlainEntryName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    if (name.find("..") != std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c != '/' && static_cast<unsigned char>(c) > 0x20 &&
               static_cast<unsigned char>(c) < 0x7F;
    });
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Reads at most `limit` bytes of a file; nothing when it cannot be opened.
std::optional<std::string> ReadFileCapped(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string data;
    std::array<char, 4096> chunk;
    bool failed = false;
    while (data.size() < limit) {
        const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), limit - data.size()));
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return data;
}

// First line of a sysfs attribute, without its newline.
std::optional<std::string> ReadAttribute(const std::string& path) {
    auto data = ReadFileCapped(path, ATTRIBUTE_LIMIT);
    if (data) data->erase(std::min(data->find('\n'), data->size()));
    return data;
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (IsPlainEntryName(name)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

bool ParseUnsigned(const std::string& text, unsigned long& value) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoul(text);
    return true;
}

// "MAJ:MIN" as the kernel writes a device number.
bool ParseDeviceNumber(const std::string& text, unsigned long& major, unsigned long& minor) {
    const auto colon = text.find(':');
    return colon != std::string::npos && ParseUnsigned(text.substr(0, colon), major) &&
           ParseUnsigned(text.substr(colon + 1), minor);
}

WmiValue TextValue(const std::string& bytes) {
    WmiValue value;
    value.type = WmiValue::Type::Text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        value.text.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : u'\uFFFD');
    }
    return value;
}

WmiValue IntegerValue(std::uint32_t bits) {
    WmiValue value;
    value.type = WmiValue::Type::Integer;
    value.bits = bits;
    return value;
}

void AppendUnique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Physical package ids in the order their first CPU appears.
std::vector<std::string> ProcessorPackages(const std::string& root) {
    std::vector<std::string> packages;
    if (const auto cpuinfo = ReadFileCapped(root + "/proc/cpuinfo", CPUINFO_LIMIT)) {
        std::istringstream lines(*cpuinfo);
        std::string line;
        while (std::getline(lines, line)) {
            if (!StartsWith(line, "physical id")) continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const auto start = line.find_first_not_of(" \t", colon + 1);
            if (start != std::string::npos) AppendUnique(packages, line.substr(start));
        }
    }
    if (!packages.empty()) return packages;

    const std::string cpuDir = root + "/sys/devices/system/cpu";
    std::vector<std::pair<unsigned long, std::string>> cpus;
    for (const auto& name : ListDirectory(cpuDir)) {
        unsigned long index = 0;
        if (StartsWith(name, "cpu") && ParseUnsigned(name.substr(3), index))
            cpus.emplace_back(index, name);
    }
    std::sort(cpus.begin(), cpus.end());
    for (const auto& cpu : cpus) {
        if (const auto id =
                ReadAttribute(cpuDir + "/" + cpu.second + "/topology/physical_package_id"))
            if (!id->empty()) AppendUnique(packages, *id);
    }
    return packages;
}

bool IsDiskDriveName(const std::string& name) {
    for (const char* prefix : EXCLUDED_DISK_PREFIXES)
        if (StartsWith(name, prefix)) return false;
    // eMMC boot and replay-protected areas are parts of one card, not disks.
    if (StartsWith(name, "mmcblk") &&
        (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos))
        return false;
    return true;
}

// The serial number the kernel keeps for the disk, else the one udev recorded.
std::string DiskSerialNumber(const std::string& root, const std::string& name,
                             const std::string& deviceNumber) {
    const std::string disk = root + "/sys/block/" + name;
    for (const char* attribute : {"/device/serial", "/serial"}) {
        const auto serial = ReadAttribute(disk + attribute);
        if (serial && !serial->empty()) return *serial;
    }
    if (const auto record =
            ReadFileCapped(root + "/run/udev/data/b" + deviceNumber, UDEV_RECORD_LIMIT)) {
        std::istringstream lines(*record);
        std::string line;
        constexpr char KEY[] = "E:ID_SERIAL_SHORT=";
        while (std::getline(lines, line))
            if (StartsWith(line, KEY)) return line.substr(sizeof KEY - 1);
    }
    return std::string();
}

// The disk identifier of an MBR partition table in the disk's first sector;
// nothing when the node cannot be read, holds no MBR, or the MBR only guards
// a GPT.
std::optional<std::uint32_t> DiskSignature(const std::string& root, const std::string& name,
                                           unsigned long major, unsigned long minor) {
    const int fd =
        ::open((root + "/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::array<unsigned char, 512> sector{};
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // A device node must be the disk we listed; a plain file stands in for
    // one in test trees.
    if (ok && S_ISBLK(info.st_mode))
        ok = ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor;
    else
        ok = ok && S_ISREG(info.st_mode);
    ok = ok && ::pread(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size());
    ::close(fd);
    if (!ok || sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;

    constexpr std::size_t PARTITION_TABLE = 446, ENTRY_SIZE = 16, TYPE_OFFSET = 4;
    constexpr unsigned char GPT_PROTECTIVE = 0xEE;
    for (std::size_t entry = 0; entry < 4; ++entry)
        if (sector[PARTITION_TABLE + entry * ENTRY_SIZE + TYPE_OFFSET] == GPT_PROTECTIVE)
            return std::nullopt;

    return static_cast<std::uint32_t>(sector[440]) | static_cast<std::uint32_t>(sector[441]) << 8 |
           static_cast<std::uint32_t>(sector[442]) << 16 |
           static_cast<std::uint32_t>(sector[443]) << 24;
}

}  // namespace

std::optional<std::string> ReadCpuidProcessorId() {
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
    char text[17];
    std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
    return std::string(text);
#else
    return std::nullopt;
#endif
}

std::vector<LinuxWmiObject> LinuxManagementPlatform::ProcessorObjects() const {
    // Every package reports the id of the CPU we run on: all packages of one
    // machine carry the same model, and moving the caller's thread between
    // packages to ask each is not ours to do.
    const std::optional<std::string> id =
        m_readProcessorId ? m_readProcessorId() : std::optional<std::string>();
    const std::size_t count = std::max<std::size_t>(1, ProcessorPackages(m_root).size());

    std::vector<LinuxWmiObject> objects(count);
    if (id)
        for (auto& object : objects) object.properties.emplace_back("ProcessorId", TextValue(*id));
    return objects;
}

std::vector<LinuxWmiObject> LinuxManagementPlatform::DiskDriveObjects() const {
    struct Disk {
        unsigned long major, minor;
        std::string name;
    };
    std::vector<Disk> disks;
    const std::string blockDir = m_root + "/sys/block";
    for (const auto& name : ListDirectory(blockDir)) {
        if (!IsDiskDriveName(name)) continue;
        const auto number = ReadAttribute(blockDir + "/" + name + "/dev");
        unsigned long major = 0, minor = 0;
        if (!number || !ParseDeviceNumber(*number, major, minor)) continue;
        // Namespaces hidden behind a multipath head are not disks of their own.
        if (ReadAttribute(blockDir + "/" + name + "/hidden").value_or("0") == "1") continue;
        disks.push_back({major, minor, name});
    }
    std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
        return std::tie(a.major, a.minor, a.name) < std::tie(b.major, b.minor, b.name);
    });

    std::vector<LinuxWmiObject> objects;
    for (const auto& disk : disks) {
        const std::string deviceNumber =
            std::to_string(disk.major) + ":" + std::to_string(disk.minor);
        LinuxWmiObject object;
        object.properties.emplace_back(
            "SerialNumber", TextValue(DiskSerialNumber(m_root, disk.name, deviceNumber)));
        if (const auto signature = DiskSignature(m_root, disk.name, disk.major, disk.minor))
            object.properties.emplace_back("Signature", IntegerValue(*signature));
        objects.push_back(std::move(object));
    }
    return objects;
}

}  // namespace ordelin::machineid
