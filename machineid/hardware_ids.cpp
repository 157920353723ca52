/*
 * Turns one property of a queried class into text by walking locator, connection, proxy security
 * and query in that order, each step storing its status in the caller's context and supplying what
 * the next one needs. GetWmiProperty drives the sequence and empties the context before it
 * returns, while ReadQueryProperty works on an already open connection. Failed steps and missing
 * values both come back as an empty string, so only m_hResult and the diagnostics stream tell them
 * apart.
 */
#include "machineid/hardware_ids.h"

#include <cstdio>

namespace ordelin::machineid {
namespace {

constexpr char NAMESPACE[] = "ROOT\\CIMV2";
constexpr char QUERY_LANGUAGE[] = "WQL";
constexpr char QUERY_PREFIX[] = "SELECT * FROM Win32_";
constexpr std::int32_t CONNECT_SECURITY_FLAGS = 0;
// WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY
constexpr std::int32_t QUERY_FLAGS = 0x20 | 0x10;
// WBEM_INFINITE: all 32 bits set.
constexpr std::int32_t NEXT_TIMEOUT_INFINITE = -1;

// Releases the query context in its fixed order; each member ends up null.
void ReleaseQueryContext(WmiQueryContext& ctx) {
    // Resetting an empty pointer does nothing, so this also serves a sequence that stopped after
    // the locator or the connection.
    ctx.m_pServices.reset();
    ctx.m_pLocator.reset();
    ctx.m_pEnumerator.reset();
    ctx.m_pClassObject.reset();
}

std::string ValueToText(const IManagementPlatform& platform, const WmiValue& value,
                        WmiValueKind kind) {
    // A value whose type does not match the requested kind gives an empty string, never a
    // conversion.
    if (kind == WMI_VALUE_UINT) {
        if (value.type != WmiValue::Type::Integer) return std::string();
        // The largest value, 4294967295, needs 10 digits and the terminator.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(value.bits));
        return buffer;
    }
    if (value.type != WmiValue::Type::Text) return std::string();
    return platform.WideToAnsi(value.text);
}

// Two-line report of a failed property read; the second line only when the
// object has error information to give.
void WriteReadFailure(std::ostream& diag, const IManagementPlatform& platform,
                      IWmiClassObject* object, HResult hr) {
    // The unsigned copy makes the shifts bring in zeros, so a failure prints severity 1, not -1.
    // For example 0x80041002 prints as -2147217406, severity 1, facility 4, code 4098.
    const auto bits = static_cast<std::uint32_t>(hr);
    char line[128];
    std::snprintf(line, sizeof line,
                  "Error, HRESULT = %d, severity = %d, facility = %d, code = %d\n",
                  static_cast<int>(hr), static_cast<int>(bits >> 31),
                  static_cast<int>((bits >> 16) & 0x1FFF), static_cast<int>(bits & 0xFFFF));
    diag << line;

    std::u16string description;
    if (object != nullptr && object->GetErrorDescription(description)) {
        diag << "Com error = " << platform.WideToAnsi(description) << '\n';
    }
    diag.flush();
}

}  // namespace

std::string ReadQueryProperty(WmiQueryContext& ctx, IManagementPlatform& platform,
                              std::ostream& diag, const std::string& query,
                              const std::string& propertyName, WmiValueKind kind) {
    if (!ctx.m_pServices) return std::string();

    ctx.m_hResult =
        ctx.m_pServices->ExecQuery(platform.AnsiToWide(QUERY_LANGUAGE), platform.AnsiToWide(query),
                                   QUERY_FLAGS, ctx.m_pEnumerator);
    if (!Succeeded(ctx.m_hResult)) return std::string();

    const std::u16string wideProperty = platform.AnsiToWide(propertyName);
    while (ctx.m_pEnumerator) {
        std::unique_ptr<IWmiClassObject> next;
        std::uint32_t returned = 0;
        // The status of Next is not consulted: the count alone ends the loop.
        (void)ctx.m_pEnumerator->Next(NEXT_TIMEOUT_INFINITE, 1, next, returned);
        if (returned == 0 || !next) break;
        ctx.m_pClassObject = std::move(next);  // releases the previous object

        WmiValue value;
        // This status stays local, so m_hResult still holds the outcome of the query after a
        // failed read.
        const HResult hr = ctx.m_pClassObject->Get(wideProperty, value);
        if (Succeeded(hr)) {
            // The first object that can be read decides, even with an empty value.
            return ValueToText(platform, value, kind);
        }
        // A failed read moves on to the next object, so with two disks of which only the second
        // has the property, one report is written and the second disk's value is returned.
        WriteReadFailure(diag, platform, ctx.m_pClassObject.get(), hr);
    }
    return std::string();
}

std::string GetWmiProperty(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag,
                           const std::string& className, const std::string& propertyName,
                           WmiValueKind kind) {
    ctx.m_hResult = platform.CreateLocator(ctx.m_pLocator);
    // The pointer is tested as well as the status because the next step dereferences it.
    if (!Succeeded(ctx.m_hResult) || !ctx.m_pLocator) {
        ReleaseQueryContext(ctx);
        return std::string();
    }

    ctx.m_hResult = ctx.m_pLocator->ConnectServer(platform.AnsiToWide(NAMESPACE),
                                                  CONNECT_SECURITY_FLAGS, ctx.m_pServices);
    if (!Succeeded(ctx.m_hResult) || !ctx.m_pServices) {
        ReleaseQueryContext(ctx);
        return std::string();
    }

    ctx.m_hResult = ctx.m_pServices->SetProxyBlanket(WmiProxyBlanket{});
    if (!Succeeded(ctx.m_hResult)) {
        ReleaseQueryContext(ctx);
        return std::string();
    }

    std::string text =
        ReadQueryProperty(ctx, platform, diag, QUERY_PREFIX + className, propertyName, kind);
    ReleaseQueryContext(ctx);
    return text;
}

std::string WebGet_IDEID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag) {
    std::string id =
        GetWmiProperty(ctx, platform, diag, "DiskDrive", "SerialNumber", WMI_VALUE_TEXT);
    // A first disk with a present but empty serial ends the first query, so a second disk's serial
    // is not tried. The fallback is a whole new query with its own connection, and its status
    // replaces the first one in m_hResult. A signature of 0 yields "0", which is not empty.
    if (id.empty()) {
        id = GetWmiProperty(ctx, platform, diag, "DiskDrive", "Signature", WMI_VALUE_UINT);
    }
    return id;
}

std::string WebGet_CPUID(WmiQueryContext& ctx, IManagementPlatform& platform, std::ostream& diag) {
    return GetWmiProperty(ctx, platform, diag, "Processor", "ProcessorId", WMI_VALUE_TEXT);
}

}  // namespace ordelin::machineid
