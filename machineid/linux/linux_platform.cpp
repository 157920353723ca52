// The service objects of the Linux backend: locator, connection, enumerator
// and result object over a snapshot of the machine's inventory.
#include "machineid/linux/linux_platform.h"

#include <cctype>
#include <sstream>
#include <utility>

namespace ordelin::machineid {
namespace {

// A positive HRESULT is a success code, so a caller has to recognise the end by the returned
// count.
constexpr HResult END_OF_ENUMERATION = 1;  // WBEM_S_FALSE

// Folds case one byte at a time. The casts to unsigned char are needed because tolower is
// undefined for negative values other than EOF.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Owns its properties, so it stays usable after the enumerator that produced it is gone. The
// platform is held by reference and must outlive it, as with the other classes here.
class LinuxClassObject : public IWmiClassObject {
public:
    LinuxClassObject(const LinuxManagementPlatform& platform, LinuxWmiObject data)
        : m_platform(platform), m_data(std::move(data)) {}

    HResult Get(const std::u16string& name, WmiValue& value) override {
        const std::string wanted = m_platform.WideToAnsi(name);
        // The first matching name wins, and `value` is left untouched when none matches.
        for (const auto& [propertyName, propertyValue] : m_data.properties) {
            if (EqualsIgnoreCase(propertyName, wanted)) {
                value = propertyValue;
                return HR_S_OK;
            }
        }
        // An absent property, such as "Signature" on a disk without an MBR, ends here, and
        // ReadQueryProperty then reports it and tries the next object.
        return HR_WMI_E_NOT_FOUND;
    }

    // Returning false limits WriteReadFailure to its first line on this backend.
    bool GetErrorDescription(std::u16string&) override { return false; }

private:
    const LinuxManagementPlatform& m_platform;
    LinuxWmiObject m_data;
};

class LinuxEnumerator : public IWmiEnumerator {
public:
    LinuxEnumerator(const LinuxManagementPlatform& platform, std::vector<LinuxWmiObject> objects)
        : m_platform(platform), m_objects(std::move(objects)) {}

    HResult Next(std::int32_t /*timeout: answers are immediate*/, std::uint32_t count,
                 std::unique_ptr<IWmiClassObject>& object, std::uint32_t& returned) override {
        returned = 0;
        // At the end `object` keeps whatever it held, so only `returned` says whether it was
        // filled.
        if (count == 0 || m_next >= m_objects.size()) return END_OF_ENUMERATION;
        // The entry is moved out, so each object can be handed over only once and the enumerator
        // cannot be rewound.
        object = std::make_unique<LinuxClassObject>(m_platform, std::move(m_objects[m_next++]));
        returned = 1;
        // At most one object is delivered per call; a count of 5 gives `returned` 1 and the status
        // for fewer objects than requested.
        return count == 1 ? HR_S_OK : END_OF_ENUMERATION;
    }

private:
    const LinuxManagementPlatform& m_platform;
    std::vector<LinuxWmiObject> m_objects;
    std::size_t m_next = 0;
};

class LinuxServices : public IWmiServices {
public:
    explicit LinuxServices(const LinuxManagementPlatform& platform) : m_platform(platform) {}

    HResult SetProxyBlanket(const WmiProxyBlanket&) override { return HR_S_OK; }

    HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                      std::int32_t /*flags*/,
                      std::unique_ptr<IWmiEnumerator>& enumerator) override {
        if (!EqualsIgnoreCase(m_platform.WideToAnsi(language), "WQL"))
            return HR_WMI_E_INVALID_QUERY_TYPE;

        // Only "SELECT * FROM <class>" is understood.
        std::istringstream words(m_platform.WideToAnsi(query));
        std::string select, star, from, className, rest;
        words >> select >> star >> from >> className;
        // A fifth word makes the last test true, so "SELECT * FROM Win32_Processor WHERE" is
        // rejected, as is a query that stops before the class name.
        if (!EqualsIgnoreCase(select, "SELECT") || star != "*" || !EqualsIgnoreCase(from, "FROM") ||
            className.empty() || (words >> rest))
            return HR_WMI_E_INVALID_QUERY;

        // The inventory is read here, once per query, so the enumerator walks a fixed snapshot. An
        // empty list still succeeds and gives an enumerator that ends at once.
        std::vector<LinuxWmiObject> objects;
        if (EqualsIgnoreCase(className, "Win32_Processor")) {
            objects = m_platform.ProcessorObjects();
        } else if (EqualsIgnoreCase(className, "Win32_DiskDrive")) {
            objects = m_platform.DiskDriveObjects();
        } else {
            return HR_WMI_E_INVALID_CLASS;
        }
        enumerator = std::make_unique<LinuxEnumerator>(m_platform, std::move(objects));
        return HR_S_OK;
    }

private:
    const LinuxManagementPlatform& m_platform;
};

class LinuxLocator : public IWmiLocator {
public:
    explicit LinuxLocator(const LinuxManagementPlatform& platform) : m_platform(platform) {}

    HResult ConnectServer(const std::u16string& ns, std::int32_t /*securityFlags*/,
                          std::unique_ptr<IWmiServices>& services) override {
        const std::string name = m_platform.WideToAnsi(ns);
        // Without the C++ escapes the second spelling is \\.\ROOT\CIMV2, the same namespace
        // addressed on the local machine.
        if (!EqualsIgnoreCase(name, "ROOT\\CIMV2") && !EqualsIgnoreCase(name, "\\\\.\\ROOT\\CIMV2"))
            return HR_WMI_E_INVALID_NAMESPACE;
        services = std::make_unique<LinuxServices>(m_platform);
        return HR_S_OK;
    }

private:
    const LinuxManagementPlatform& m_platform;
};

}  // namespace

// An empty reader function is accepted: ProcessorObjects then leaves "ProcessorId" out.
LinuxManagementPlatform::LinuxManagementPlatform(std::string root,
                                                 ProcessorIdReader readProcessorId)
    : m_root(std::move(root)), m_readProcessorId(std::move(readProcessorId)) {}

HResult LinuxManagementPlatform::CreateLocator(std::unique_ptr<IWmiLocator>& locator) {
    // The locator, and what is later created through it, refers back to this platform, so the
    // platform must be destroyed last.
    locator = std::make_unique<LinuxLocator>(*this);
    return HR_S_OK;
}

std::u16string LinuxManagementPlatform::AnsiToWide(const std::string& ansi) const {
    std::u16string wide;
    wide.reserve(ansi.size());
    for (const char c : ansi) {
        const auto byte = static_cast<unsigned char>(c);
        wide.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : u'\uFFFD');
    }
    return wide;
}

std::string LinuxManagementPlatform::WideToAnsi(const std::u16string& wide) const {
    std::string ansi;
    ansi.reserve(wide.size());
    for (const char16_t unit : wide) ansi.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return ansi;
}

}  // namespace ordelin::machineid
