// Machine identifiers read from the management service: the first disk's
// serial number (or signature) and the first processor's id.
//
// The identifier logic here is portable. It reaches the management service
// only through IManagementPlatform and the four small object interfaces below,
// which mirror the service's locator, connection, enumerator and result object.
// Backends: WMI over COM on Windows, our own sysfs/procfs layer on Linux, and
// scripted fakes in the tests.
#ifndef ORDELIN_MACHINEID_HARDWARE_IDS_H
#define ORDELIN_MACHINEID_HARDWARE_IDS_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "errors/hresult.h"

namespace ordelin::machineid {

// How a property value becomes text.
enum WmiValueKind {
    WMI_VALUE_TEXT = 0,  // the string value, UTF-16 -> ANSI, untouched otherwise
    WMI_VALUE_UINT = 1,  // the value's 32 bits as unsigned decimal ("%u")
};

// A property value as a backend hands it over (the backend maps its own value
// representation onto these three shapes).
struct WmiValue {
    enum class Type { Null, Text, Integer };
    Type type = Type::Null;
    std::u16string text;     // Type::Text
    std::uint32_t bits = 0;  // Type::Integer: the value's low 32 bits
};

// Arguments of the proxy security call on a connection.
struct WmiProxyBlanket {
    std::uint32_t authnService = 10;  // RPC_C_AUTHN_WINNT
    std::uint32_t authzService = 0;   // RPC_C_AUTHZ_NONE
    std::uint32_t authnLevel = 3;     // RPC_C_AUTHN_LEVEL_CALL
    std::uint32_t impLevel = 3;       // RPC_C_IMP_LEVEL_IMPERSONATE
    std::uint32_t capabilities = 0;   // EOAC_NONE
    // No server principal name and no client identity are ever passed.
};

// Each object below is one reference to a service object; destroying the
// owning unique_ptr releases the reference.

// A result object of a query (one disk, one processor).
class IWmiClassObject {
public:
    virtual ~IWmiClassObject() = default;
    // Reads one property (flags 0, no type or flavour wanted).
    virtual HResult Get(const std::u16string& name, WmiValue& value) = 0;
    // The current error description, when this object supports error
    // information and an error object is available; false otherwise.
    virtual bool GetErrorDescription(std::u16string& description) = 0;
};

// The forward-only enumerator of a query's result objects.
class IWmiEnumerator {
public:
    virtual ~IWmiEnumerator() = default;
    // Fetches up to `count` objects; a returned count of 0 means the end.
    // `object` receives the fetched object when `returned` is 1.
    virtual HResult Next(std::int32_t timeout, std::uint32_t count,
                         std::unique_ptr<IWmiClassObject>& object, std::uint32_t& returned) = 0;
};

// A connection to one namespace of the service.
class IWmiServices {
public:
    virtual ~IWmiServices() = default;
    virtual HResult SetProxyBlanket(const WmiProxyBlanket& blanket) = 0;
    virtual HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                              std::int32_t flags, std::unique_ptr<IWmiEnumerator>& enumerator) = 0;
};

// The service's locator.
class IWmiLocator {
public:
    virtual ~IWmiLocator() = default;
    // Connects to `ns` with the caller's own credentials, default locale and
    // authority, no context.
    virtual HResult ConnectServer(const std::u16string& ns, std::int32_t securityFlags,
                                  std::unique_ptr<IWmiServices>& services) = 0;
};

// The platform's management service, and its text conversions between the
// ANSI code page of our strings and the service's UTF-16.
class IManagementPlatform {
public:
    virtual ~IManagementPlatform() = default;
    virtual HResult CreateLocator(std::unique_ptr<IWmiLocator>& locator) = 0;
    virtual std::u16string AnsiToWide(const std::string& ansi) const = 0;
    virtual std::string WideToAnsi(const std::u16string& wide) const = 0;
};

// The query context: members of the control, empty while no query runs. Each
// query fills the references and releases and nulls them before it returns.
struct WmiQueryContext {
    std::unique_ptr<IWmiLocator> m_pLocator;
    std::unique_ptr<IWmiServices> m_pServices;
    std::unique_ptr<IWmiEnumerator> m_pEnumerator;
    std::unique_ptr<IWmiClassObject> m_pClassObject;
    // Status of the last of the locator, connection, proxy and query steps
    // (or whatever the owner stored before the first query).
    std::int32_t m_hResult = 0;
};

// First disk's "SerialNumber"; if that is empty, its "Signature" in decimal;
// else "". Failed property reads are reported on `diag`.
std::string WebGet_IDEID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag);
// First processor's "ProcessorId", else "".
std::string WebGet_CPUID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag);

// One whole query over Win32_<className>: locator, connection to ROOT\CIMV2,
// proxy security, ReadQueryProperty, release of the context.
std::string GetWmiProperty(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag,
                           const std::string& className, const std::string& propertyName,
                           WmiValueKind kind);
// Runs `query` over the open connection in ctx and reads `propertyName` from
// the first result object that yields it. Leaves the context for the caller to
// release.
std::string ReadQueryProperty(WmiQueryContext& ctx, IManagementPlatform& platform,
                              std::ostream& diag, const std::string& query,
                              const std::string& propertyName, WmiValueKind kind);

}  // namespace ordelin::machineid

#endif  // ORDELIN_MACHINEID_HARDWARE_IDS_H
