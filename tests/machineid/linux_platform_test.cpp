// The Linux backend against a small fake system tree, and once against the
// running machine for the shape of its answers.
#include "machineid/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "machineid/hardware_ids.h"
#include "machineid/system_platform.h"
#include "tests/support/files.h"

namespace ordelin::machineid {
namespace {

namespace fs = std::filesystem;

// Points LinuxManagementPlatform at a private directory tree holding copied system files and
// hand-made disk sectors, so disk and processor lookups have known answers. Tests on that fixture
// change files in their copy and then ask again, either for the raw object lists or through
// WebGet_IDEID and WebGet_CPUID, which build on them. The processor id does not come from the tree
// but from a reader function passed to the platform. The service tests do without the fixture:
// they walk from locator to services to enumerator, and check text conversion. The last test uses
// the real system and accepts a skip.
constexpr char PROCESSOR_ID[] = "BFEBFBFF000906EA";
// The number is 0x80041002 read as a signed 32-bit value: the top bit gives severity 1, the next
// field facility 4, and the low half 0x1002 is code 4098.
constexpr char NOT_FOUND_LINE[] =
    "Error, HRESULT = -2147217406, severity = 1, facility = 4, code = 4098\n";

std::optional<std::string> FixedProcessorId() { return std::string(PROCESSOR_ID); }
// Plays a machine whose processor id cannot be read, which makes the property read fail for each
// package.
std::optional<std::string> NoProcessorId() { return std::nullopt; }

// A first sector: disk identifier at 440, one partition of `type`, and the
// boot signature unless `valid` is false.
std::string Sector(std::uint32_t diskId, unsigned char type, bool valid = true) {
    std::string sector(512, '\0');
    // The identifier is stored low byte first: 0x12345678 becomes 78 56 34 12 at offsets 440 to
    // 443.
    for (int i = 0; i < 4; ++i) sector[440 + i] = static_cast<char>(diskId >> (8 * i));
    // The first partition entry starts at 446 and its type is the fifth byte, so it lands at 450.
    sector[446 + 4] = static_cast<char>(type);
    if (valid) {
        sector[510] = static_cast<char>(0x55);
        sector[511] = static_cast<char>(0xAA);
    }
    return sector;
}

// A private copy of the fixture tree, with disk nodes written as plain files.
class SystemTree : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::make_unique<ordelin::testsupport::TempDir>("machineid");
        m_root = m_dir->Path();
        fs::copy(ORDELIN_MACHINEID_FIXTURES "/machine", m_root, fs::copy_options::recursive);
        fs::create_directories(m_root / "dev");
        WriteFile("dev/sda", Sector(0x12345678u, 0x83));
        WriteFile("dev/sdb", Sector(0xCAFEF00Du, 0xEE));  // protective MBR of a GPT disk
        // Cut at 300 bytes, the file ends before offset 440, so neither the identifier nor the
        // boot signature can be read.
        WriteFile("dev/mmcblk0", Sector(0x11111111u, 0x0C).substr(0, 300));  // short read
        // All bits set is a legal identifier; it must come back as 0xFFFFFFFF and not be taken for
        // a missing value.
        WriteFile("dev/nvme0n1", Sector(0xFFFFFFFFu, 0x07));
        // A full, valid sector with an identifier of its own, so that listing this hidden path by
        // mistake would show up as an extra disk.
        WriteFile("dev/nvme0c0n1", Sector(0x22222222u, 0x07));
        // vda has no node.
    }

    // A failed assertion here returns from this helper only, and the calling test goes on.
    // Directories for new files are made by the caller beforehand.
    void WriteFile(const std::string& relative, const std::string& bytes) {
        ASSERT_TRUE(ordelin::testsupport::WriteFile((m_root / relative).string(), bytes))
            << relative;
    }

    // Each call builds a new platform on the tree, so a test that has changed files asks for
    // another one before it looks again.
    LinuxManagementPlatform Platform(ProcessorIdReader reader = FixedProcessorId) const {
        return LinuxManagementPlatform(m_root.string(), reader);
    }

    std::unique_ptr<ordelin::testsupport::TempDir> m_dir;
    fs::path m_root;
};

// The parts of a disk object that the tests compare. Optional fields keep an absent property apart
// from an empty serial, which is a real answer.
struct DiskView {
    std::optional<std::string> serial;
    std::optional<std::uint32_t> signature;
    bool operator==(const DiskView& other) const {
        return serial == other.serial && signature == other.signature;
    }
};

// Lets a failed comparison print both lists readably; quotes around the serial make leading blanks
// and empty text visible.
std::ostream& operator<<(std::ostream& out, const DiskView& d) {
    out << "{serial=" << (d.serial ? "\"" + *d.serial + "\"" : "absent") << ", signature=";
    if (d.signature)
        out << *d.signature;
    else
        out << "absent";
    return out << "}";
}

// Reduces each object to one DiskView and keeps the order, since the order is itself under test.
// Properties with other names are ignored.
std::vector<DiskView> View(const LinuxManagementPlatform& platform,
                           const std::vector<LinuxWmiObject>& objects) {
    std::vector<DiskView> views;
    for (const auto& object : objects) {
        // Made anew for each object, so a property missing here stays absent and does not take the
        // value of the disk before.
        DiskView view;
        for (const auto& [name, value] : object.properties) {
            if (name == "SerialNumber") view.serial = platform.WideToAnsi(value.text);
            if (name == "Signature") view.signature = value.bits;
        }
        views.push_back(view);
    }
    return views;
}

// Device numbers sort as numbers, major before minor: 8:16 comes before 179:0, though as text
// "179:0" would come first.
TEST_F(SystemTree, DisksAreWholeDisksInDeviceNumberOrder) {
    const auto platform = Platform();
    // sda 8:0, sdb 8:16, mmcblk0 179:0, vda 254:0, nvme0n1 259:0; loop, RAM,
    // device-mapper, RAID, optical, eMMC boot areas, hidden multipath paths,
    // entries without a device number and odd names are left out.
    const std::vector<DiskView> expected = {
        {"  WD-WCC4N0000001", 0x12345678u},   // udev's serial, blanks kept
        {"", std::nullopt},                   // no serial anywhere; GPT: no signature
        {"0x1234abcd", std::nullopt},         // node too short to hold a sector
        {"23166376104743009", std::nullopt},  // serial on the disk itself; no node
        {"S4EWNX0R123456", 0xFFFFFFFFu},
    };
    EXPECT_EQ(View(platform, platform.DiskDriveObjects()), expected);
}

TEST_F(SystemTree, SignatureNeedsTheBootSignature) {
    // The identifier bytes are still in place; only the two bytes at 510 and 511 are zero now.
    WriteFile("dev/sda", Sector(0x12345678u, 0x83, /*valid=*/false));
    const auto platform = Platform();
    // The serial is still given: a bad sector costs the disk its signature and nothing else.
    EXPECT_EQ(View(platform, platform.DiskDriveObjects()).front(),
              (DiskView{"  WD-WCC4N0000001", std::nullopt}));
}

TEST_F(SystemTree, KernelSerialComesBeforeUdevAndEmptyFallsThrough) {
    fs::create_directories(m_root / "sys/block/sda/device");
    // The trailing newline must not reach the result, which is expected as plain "KERNEL-SN".
    WriteFile("sys/block/sda/device/serial", "KERNEL-SN\n");
    WriteFile("sys/block/vda/serial", "");
    // The record is named after the device number of vda, 254:0. Its serial counts only because
    // the kernel's file for that disk is empty.
    WriteFile("run/udev/data/b254:0", "E:ID_SERIAL_SHORT=FROM-UDEV\n");
    const auto platform = Platform();
    const auto disks = View(platform, platform.DiskDriveObjects());
    // Stops the test before the indexing below if the list is shorter than expected.
    ASSERT_EQ(disks.size(), 5u);
    EXPECT_EQ(disks[0].serial, "KERNEL-SN");
    EXPECT_EQ(disks[3].serial, "FROM-UDEV");
}

TEST_F(SystemTree, ProcessorPackagesFromCpuinfoElseTopology) {
    {
        const auto platform = Platform();
        const auto cpus = platform.ProcessorObjects();
        ASSERT_EQ(cpus.size(), 2u);  // four CPUs on two packages
        for (const auto& cpu : cpus) {
            ASSERT_EQ(cpu.properties.size(), 1u);
            EXPECT_EQ(cpu.properties[0].first, "ProcessorId");
            EXPECT_EQ(platform.WideToAnsi(cpu.properties[0].second.text), PROCESSOR_ID);
        }
    }
    // This text names no physical package, so counting has to turn to the topology files.
    WriteFile("proc/cpuinfo", "processor\t: 0\nmodel name\t: Board\n");
    EXPECT_EQ(Platform().ProcessorObjects().size(), 3u);  // packages 0, 1, 2 in sysfs

    // With both sources gone the platform still reports one processor.
    fs::remove_all(m_root / "sys/devices");
    EXPECT_EQ(Platform().ProcessorObjects().size(), 1u);  // there is always one
}

TEST_F(SystemTree, IdentifiersThroughTheQueryLogic) {
    auto platform = Platform();
    WmiQueryContext ctx;
    std::ostringstream diag;
    EXPECT_EQ(WebGet_IDEID(ctx, platform, diag), "  WD-WCC4N0000001");
    EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), PROCESSOR_ID);
    EXPECT_EQ(diag.str(), "");
    EXPECT_EQ(ctx.m_hResult, 0);

    // Without the first disk's serial the signature of that same disk is used.
    fs::remove(m_root / "run/udev/data/b8:0");
    // 305419896 is 0x12345678 in decimal, the identifier written to sda. The next disk's serial is
    // not tried instead.
    EXPECT_EQ(WebGet_IDEID(ctx, platform, diag), "305419896");

    // Without a processor id every package fails its read.
    auto noCpuid = Platform(NoProcessorId);
    EXPECT_EQ(WebGet_CPUID(ctx, noCpuid, diag), "");
    // Two packages, so two lines. The stream had to be empty until now, which shows that falling
    // back to the signature printed nothing.
    EXPECT_EQ(diag.str(), std::string(NOT_FOUND_LINE) + NOT_FOUND_LINE);
}

TEST_F(SystemTree, EmptyTreeGivesNoDisks) {
    // Taking dev as the root leaves no sys or proc below it, so there are no disks, but the single
    // assumed processor still has its id.
    LinuxManagementPlatform platform((m_root / "dev").string(), FixedProcessorId);
    WmiQueryContext ctx;
    std::ostringstream diag;
    EXPECT_EQ(WebGet_IDEID(ctx, platform, diag), "");
    EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), PROCESSOR_ID);
}

struct ServiceCase {
    const char* ns;
    const char* language;
    const char* query;
    // The first result that is not success, whichever step gives it, or success for the whole
    // chain.
    HResult expected;
};

TEST(LinuxServiceTest, AnswersOnlyTheQueriesItKnows) {
    // The second row shows that letter case and extra blanks do not matter; the later ones change
    // one part at a time to reach each error code.
    const ServiceCase cases[] = {
        {"ROOT\\CIMV2", "WQL", "SELECT * FROM Win32_Processor", HR_S_OK},
        {"root\\cimv2", "wql", "select  *  from  win32_diskdrive", HR_S_OK},
        {"ROOT\\DEFAULT", "WQL", "SELECT * FROM Win32_Processor", HR_WMI_E_INVALID_NAMESPACE},
        {"ROOT\\CIMV2", "SQL", "SELECT * FROM Win32_Processor", HR_WMI_E_INVALID_QUERY_TYPE},
        {"ROOT\\CIMV2", "WQL", "SELECT * FROM Win32_Process", HR_WMI_E_INVALID_CLASS},
        {"ROOT\\CIMV2", "WQL", "SELECT Name FROM Win32_Processor", HR_WMI_E_INVALID_QUERY},
        {"ROOT\\CIMV2", "WQL", "SELECT * FROM Win32_Processor WHERE 1", HR_WMI_E_INVALID_QUERY},
        {"ROOT\\CIMV2", "WQL", "", HR_WMI_E_INVALID_QUERY},
    };
    // A root that does not exist is no error for the service: both known classes are still
    // accepted.
    LinuxManagementPlatform platform("/nonexistent-root", FixedProcessorId);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ns) + " | " + c.language + " | " + c.query);
        std::unique_ptr<IWmiLocator> locator;
        ASSERT_EQ(platform.CreateLocator(locator), HR_S_OK);
        std::unique_ptr<IWmiServices> services;
        HResult hr = locator->ConnectServer(platform.AnsiToWide(c.ns), 0, services);
        // After a refused namespace there are no services to query, and that result is the one
        // compared.
        if (hr == HR_S_OK) {
            std::unique_ptr<IWmiEnumerator> enumerator;
            hr = services->ExecQuery(platform.AnsiToWide(c.language), platform.AnsiToWide(c.query),
                                     0x30, enumerator);
            // An enumerator is handed out exactly when the query succeeds.
            EXPECT_EQ(enumerator != nullptr, hr == HR_S_OK);
        }
        EXPECT_EQ(hr, c.expected);
    }
}

TEST(LinuxServiceTest, TextConversionKeepsAsciiOnly) {
    const LinuxManagementPlatform platform;
    EXPECT_EQ(platform.AnsiToWide("ROOT\\CIMV2 *"), u"ROOT\\CIMV2 *");
    // Each byte above ASCII becomes U+FFFD by itself. The literal is split because the "a" would
    // otherwise be read as another hex digit of the escape.
    EXPECT_EQ(platform.AnsiToWide("\xC4\xE3"
                                  "a"),
              u"\uFFFD\uFFFD"
              "a");
    // In this direction each character outside ASCII turns into one question mark.
    EXPECT_EQ(platform.WideToAnsi(u"S/N \u00e9\u4e2d"), "S/N ??");
}

// The running machine: only the form of what comes back is ours to check.
TEST(RunningMachineTest, IdentifiersHaveTheirForm) {
    auto platform = MakeSystemManagementPlatform();
    WmiQueryContext ctx;
    std::ostringstream diag;
    const std::string cpu = WebGet_CPUID(ctx, *platform, diag);
    const std::string disk = WebGet_IDEID(ctx, *platform, diag);
    std::cout << "  processor id: \"" << cpu << "\"\n  disk id: \"" << disk << "\"\n";
    if (cpu.empty() && disk.empty()) GTEST_SKIP() << "no identifier readable here";
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_TRUE(std::regex_match(cpu, std::regex("[0-9A-F]{16}"))) << cpu;
#endif
    // Printable ASCII only; an empty disk id passes, because the loop has nothing to look at.
    for (const char c : disk) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << disk;
}

}  // namespace
}  // namespace ordelin::machineid
