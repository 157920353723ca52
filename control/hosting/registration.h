// What the module registers and the steps of DllRegisterServer and
// DllUnregisterServer, over a small seam (registry, type library, module
// resources) so that every path runs without Windows.
#ifndef ORDELIN_CONTROL_HOSTING_REGISTRATION_H
#define ORDELIN_CONTROL_HOSTING_REGISTRATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "control/hosting/guid.h"
#include "errors/hresult.h"

namespace ordelin::hosting {

// Threading flags of a class registration (the class library's values).
constexpr std::uint32_t REG_INSERTABLE = 1;
constexpr std::uint32_t REG_APARTMENT_THREADING = 2;

constexpr std::uint32_t CONTROL_MISC_STATUS = 0x20191;
constexpr std::uint32_t PERSIST_VERSION = 0x10000;  // 1.0: major high, minor low

struct ControlClassRegistration {
    Guid clsid;
    std::string progId;
    std::uint32_t typeNameStringId;
    std::uint32_t toolboxBitmapId;
    std::uint32_t regFlags;
    std::uint32_t miscStatus;
    Guid libId;
    std::uint16_t verMajor;
    std::uint16_t verMinor;
};

struct PageClassRegistration {
    Guid clsid;
    std::uint32_t typeNameStringId;
    std::uint32_t regFlags;
};

// The values handed to the platform for the control and for its page.
const ControlClassRegistration& ControlRegistration();
const PageClassRegistration& PageRegistration();
extern const char CONTROL_PROG_ID[];    // "ORDELIN.OrdelinCtrl.1"
extern const char PROP_PAGE_PROG_ID[];  // "ORDELIN.OrdelinPropPage.1" (the page factory's name)

// Everything registration needs from the platform. Keys are relative to
// HKEY_CLASSES_ROOT, texts UTF-8; every value is a string.
class IRegistrationHost {
public:
    virtual ~IRegistrationHost() = default;
    // Full path of the module file.
    virtual std::string ModulePath() = 0;
    // A string resource of the module; empty when there is none.
    virtual std::string LoadResourceString(std::uint32_t id) = 0;
    // Creates the key (and its parents) and sets the value; name "" is the
    // key's default value.
    virtual bool SetValue(const std::string& key, const std::string& name,
                          const std::string& value) = 0;
    // Removes the key and everything below it; a key that is not there counts
    // as removed.
    virtual bool DeleteTree(const std::string& key) = 0;
    // Registers the type library embedded in the module.
    virtual bool RegisterTypeLib(const Guid& libId) = 0;
    virtual bool UnregisterTypeLib(const Guid& libId, std::uint16_t major, std::uint16_t minor,
                                   std::uint32_t lcid) = 0;
};

struct RegistryValue {
    std::string key;
    std::string name;
    std::string value;
    bool operator==(const RegistryValue& o) const {
        return key == o.key && name == o.name && value == o.value;
    }
};

// The registry values that register a control class or a property page class.
std::vector<RegistryValue> ControlClassValues(const ControlClassRegistration& reg,
                                              const std::string& modulePath,
                                              const std::string& typeName);
std::vector<RegistryValue> PageClassValues(const PageClassRegistration& reg,
                                           const std::string& modulePath,
                                           const std::string& typeName);

// The platform's class registration operations, written over the seam; each
// is true when every value was written or every key removed.
bool RegisterControlClass(IRegistrationHost& host, const ControlClassRegistration& reg);
bool RegisterPropertyPageClass(IRegistrationHost& host, const PageClassRegistration& reg);
bool UnregisterClass(IRegistrationHost& host, const Guid& clsid, const std::string& progId);

// The module's two class factories, in the order they are constructed.
enum class Factory { Control, PropertyPage };
bool UpdateRegistry(Factory factory, IRegistrationHost& host, bool registering);
// Every factory in turn; stops at the first that fails.
bool UpdateRegistryAll(IRegistrationHost& host, bool registering);

// The exported entry points' steps: S_OK, SELFREG_E_TYPELIB or SELFREG_E_CLASS.
HResult RegisterServer(IRegistrationHost& host);
HResult UnregisterServer(IRegistrationHost& host);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_REGISTRATION_H
