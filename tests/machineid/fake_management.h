// A scripted management service for the identifier logic's tests. Every call
// and every release is written to one event log, and every live reference is
// counted, so a test can check the order of the steps, their arguments and
// that nothing is left behind.
#ifndef ORDELIN_TESTS_MACHINEID_FAKE_MANAGEMENT_H
#define ORDELIN_TESTS_MACHINEID_FAKE_MANAGEMENT_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machineid/hardware_ids.h"

namespace ordelin::machineid::testing {

// One property of a scripted object: a value, or the status its read fails with.
struct FakeProperty {
    HResult status = HR_S_OK;
    WmiValue value;

    static FakeProperty Text(const std::u16string& text) {
        FakeProperty p;
        p.value.type = WmiValue::Type::Text;
        p.value.text = text;
        return p;
    }
    static FakeProperty Integer(std::uint32_t bits) {
        FakeProperty p;
        p.value.type = WmiValue::Type::Integer;
        p.value.bits = bits;
        return p;
    }
    static FakeProperty Null() { return FakeProperty{}; }
    static FakeProperty Fails(HResult status) {
        FakeProperty p;
        p.status = status;
        return p;
    }
};

struct FakeObjectScript {
    std::map<std::string, FakeProperty> properties;  // absent: HR_WMI_E_NOT_FOUND
    std::optional<std::u16string> errorDescription;  // error information, when supported
};

struct FakeScript {
    HResult locatorStatus = HR_S_OK;
    HResult connectStatus = HR_S_OK;
    HResult blanketStatus = HR_S_OK;
    HResult queryStatus = HR_S_OK;
    HResult nextStatus = HR_S_OK;  // reported by Next while objects remain
    std::map<std::string, std::vector<FakeObjectScript>> classes;  // by query text
};

// Arguments the logic handed over, last call wins.
struct FakeCalls {
    std::u16string ns;
    std::int32_t securityFlags = 99;
    std::optional<WmiProxyBlanket> blanket;
    std::u16string language;
    std::vector<std::u16string> queries;
    std::int32_t queryFlags = 0;
    std::int32_t nextTimeout = 0;
    std::uint32_t nextCount = 0;
    std::vector<std::u16string> propertyNames;
};

class FakeManagementPlatform : public IManagementPlatform {
public:
    explicit FakeManagementPlatform(FakeScript script) : m_script(std::move(script)) {}

    HResult CreateLocator(std::unique_ptr<IWmiLocator>& locator) override;
    std::u16string AnsiToWide(const std::string& ansi) const override;
    std::string WideToAnsi(const std::u16string& wide) const override;

    // Log entries: "locator", "connect", "blanket", "query", "next", "get <n>",
    // "errorinfo <n>", "release locator|services|enumerator|object <n>", where
    // <n> numbers the result objects in enumeration order from 1.
    std::vector<std::string> log;
    FakeCalls calls;
    int liveReferences = 0;
    const FakeScript& Script() const { return m_script; }

private:
    FakeScript m_script;
};

}  // namespace ordelin::machineid::testing

#endif  // ORDELIN_TESTS_MACHINEID_FAKE_MANAGEMENT_H
