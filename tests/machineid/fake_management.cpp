/*
 * Plays the management service from a script, as a chain in which the platform makes the locator,
 * the locator the services, the services the enumerator and the enumerator the result objects. A
 * step with a negative scripted status returns before it makes its object; any other status, zero
 * or positive, is passed on along with the object. The objects share the platform by reference for
 * its script, log, recorded arguments and live count, so the platform must outlive them all.
 */
#include "fake_management.h"

namespace ordelin::machineid::testing {
namespace {

// Counts itself among the platform's live references and logs its release.
class Tracked {
public:
    Tracked(FakeManagementPlatform& platform, std::string name)
        : m_platform(platform), m_name(std::move(name)) {
        ++m_platform.liveReferences;
    }
    // Writes to the platform, so a context still holding references must be destroyed before the
    // platform is.
    ~Tracked() {
        --m_platform.liveReferences;
        m_platform.log.push_back("release " + m_name);
    }
    // A copy would be released and counted down without ever having been counted up.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

protected:
    FakeManagementPlatform& m_platform;
    std::string m_name;
};

class FakeObject : public IWmiClassObject, Tracked {
public:
    FakeObject(FakeManagementPlatform& platform, int index, FakeObjectScript script)
        : Tracked(platform, "object " + std::to_string(index)),
          m_index(index),
          m_script(std::move(script)) {}

    HResult Get(const std::u16string& name, WmiValue& value) override {
        m_platform.log.push_back("get " + std::to_string(m_index));
        m_platform.calls.propertyNames.push_back(name);
        // The script is keyed by narrow strings, so the wide name is converted first. The call is
        // already logged by then, so a read of an absent property shows in the log too.
        const auto found = m_script.properties.find(m_platform.WideToAnsi(name));
        if (found == m_script.properties.end()) return HR_WMI_E_NOT_FOUND;
        // On a failing status the caller's value stays untouched.
        if (found->second.status >= 0) value = found->second.value;
        return found->second.status;
    }

    bool GetErrorDescription(std::u16string& description) override {
        m_platform.log.push_back("errorinfo " + std::to_string(m_index));
        // Only an absent description means no error information; an empty one is still reported as
        // present.
        if (!m_script.errorDescription) return false;
        description = *m_script.errorDescription;
        return true;
    }

private:
    int m_index;
    FakeObjectScript m_script;
};

class FakeEnumerator : public IWmiEnumerator, Tracked {
public:
    FakeEnumerator(FakeManagementPlatform& platform, std::vector<FakeObjectScript> objects)
        : Tracked(platform, "enumerator"), m_objects(std::move(objects)) {}

    HResult Next(std::int32_t timeout, std::uint32_t count,
                 std::unique_ptr<IWmiClassObject>& object, std::uint32_t& returned) override {
        m_platform.log.push_back("next");
        m_platform.calls.nextTimeout = timeout;
        m_platform.calls.nextCount = count;
        // At the end the caller's object is left alone, so the last one delivered lives on until
        // the caller drops it.
        if (m_next >= m_objects.size()) {
            returned = 0;
            return 1;  // WBEM_S_FALSE
        }
        // Numbers start at 1, so m_next 0 makes "object 1". The assignment releases an object the
        // caller still holds there, which logs its release after this "next".
        object = std::make_unique<FakeObject>(m_platform, static_cast<int>(m_next + 1),
                                              m_objects[m_next]);
        ++m_next;
        returned = 1;
        // A failing nextStatus is returned together with a delivered object, so tests can tell
        // which of the two the caller goes by.
        return m_platform.Script().nextStatus;
    }

private:
    std::vector<FakeObjectScript> m_objects;
    std::size_t m_next = 0;
};

class FakeServices : public IWmiServices, Tracked {
public:
    explicit FakeServices(FakeManagementPlatform& platform) : Tracked(platform, "services") {}

    HResult SetProxyBlanket(const WmiProxyBlanket& blanket) override {
        m_platform.log.push_back("blanket");
        m_platform.calls.blanket = blanket;
        return m_platform.Script().blanketStatus;
    }

    HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                      std::int32_t flags, std::unique_ptr<IWmiEnumerator>& enumerator) override {
        m_platform.log.push_back("query");
        m_platform.calls.language = language;
        m_platform.calls.queries.push_back(query);
        m_platform.calls.queryFlags = flags;
        if (m_platform.Script().queryStatus < 0) return m_platform.Script().queryStatus;
        std::vector<FakeObjectScript> objects;
        const auto found = m_platform.Script().classes.find(m_platform.WideToAnsi(query));
        // Query text the script does not know yields an empty enumerator, not an error. The
        // objects are copied, so repeating a query starts again from the first.
        if (found != m_platform.Script().classes.end()) objects = found->second;
        enumerator = std::make_unique<FakeEnumerator>(m_platform, std::move(objects));
        return m_platform.Script().queryStatus;
    }
};

class FakeLocator : public IWmiLocator, Tracked {
public:
    explicit FakeLocator(FakeManagementPlatform& platform) : Tracked(platform, "locator") {}

    HResult ConnectServer(const std::u16string& ns, std::int32_t securityFlags,
                          std::unique_ptr<IWmiServices>& services) override {
        m_platform.log.push_back("connect");
        m_platform.calls.ns = ns;
        m_platform.calls.securityFlags = securityFlags;
        if (m_platform.Script().connectStatus < 0) return m_platform.Script().connectStatus;
        services = std::make_unique<FakeServices>(m_platform);
        return m_platform.Script().connectStatus;
    }
};

}  // namespace

HResult FakeManagementPlatform::CreateLocator(std::unique_ptr<IWmiLocator>& locator) {
    log.push_back("locator");
    if (m_script.locatorStatus < 0) return m_script.locatorStatus;
    locator = std::make_unique<FakeLocator>(*this);
    return m_script.locatorStatus;
}

std::u16string FakeManagementPlatform::AnsiToWide(const std::string& ansi) const {
    // Widens byte by byte without decoding, which suits ASCII text such as the query and property
    // names.
    return std::u16string(ansi.begin(), ansi.end());
}

// Anything outside ASCII shows as '?', so a test can see the conversion ran.
std::string FakeManagementPlatform::WideToAnsi(const std::u16string& wide) const {
    std::string ansi;
    // Works per UTF-16 unit, so a surrogate pair becomes two '?'.
    for (const char16_t unit : wide) ansi.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return ansi;
}

}  // namespace ordelin::machineid::testing
