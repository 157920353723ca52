// The identifier logic against a scripted management service.
#include "machineid/hardware_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fake_management.h"

namespace ordelin::machineid::testing {
namespace {

// Keys into FakeScript::classes, which the fake looks up by the complete query text. If the logic
// built its query differently by even one character, the fake would return no objects and the
// tests would see empty ids.
constexpr char DISK_QUERY[] = "SELECT * FROM Win32_DiskDrive";
constexpr char PROCESSOR_QUERY[] = "SELECT * FROM Win32_Processor";
// What one failed read of an absent property prints. -2147217406 is 0x80041002: the top bit gives
// severity 1, the bits from 16 up give facility 4, and the low 16 bits, 0x1002, give code 4098.
constexpr char NOT_FOUND_LINE[] =
    "Error, HRESULT = -2147217406, severity = 1, facility = 4, code = 4098\n";

// Builds an object without error information, so a failed read prints only the HRESULT line. The
// processor tests use it as well.
FakeObjectScript Disk(std::map<std::string, FakeProperty> properties) {
    return FakeObjectScript{std::move(properties), std::nullopt};
}

// Call it while ctx is still alive, since it checks that the query itself emptied the context and
// did not leave that to the destructor. The live count also catches a reference kept somewhere
// other than in the four members.
void ExpectContextEmpty(const WmiQueryContext& ctx, const FakeManagementPlatform& platform) {
    EXPECT_EQ(ctx.m_pLocator, nullptr);
    EXPECT_EQ(ctx.m_pServices, nullptr);
    EXPECT_EQ(ctx.m_pEnumerator, nullptr);
    EXPECT_EQ(ctx.m_pClassObject, nullptr);
    EXPECT_EQ(platform.liveReferences, 0);
}

struct DiskCase {
    const char* name;
    std::vector<FakeObjectScript> disks;
    std::string expectedId;
    std::string expectedDiag;
    // 1 when the serial number settles the id, 2 when the signature had to be queried as well.
    int expectedQueries;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DiskCase; without it a failure would print the raw bytes of the case.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskIdTest : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskIdTest, SerialThenSignature) {
    const DiskCase& c = GetParam();
    FakeScript script;
    script.classes[DISK_QUERY] = c.disks;
    FakeManagementPlatform platform(script);
    // Declared after the platform and so destroyed before it, as releasing a reference writes to
    // the platform's log.
    WmiQueryContext ctx;
    std::ostringstream diag;

    EXPECT_EQ(WebGet_IDEID(ctx, platform, diag), c.expectedId);
    EXPECT_EQ(diag.str(), c.expectedDiag);
    EXPECT_EQ(static_cast<int>(platform.calls.queries.size()), c.expectedQueries);
    ExpectContextEmpty(ctx, platform);
}

// The same status the fake gives for a property missing from the script, so both spellings of "no
// serial" behave alike.
const FakeProperty NO_SERIAL = FakeProperty::Fails(HR_WMI_E_NOT_FOUND);

// The first successful read ends a query, even when it yields an empty text or null; only a failed
// read moves on to the next disk and prints a line. So two disks without a serial print two lines,
// and the signature query then stops at the first disk with 42. In FirstReadableDiskDecides one
// line is printed and the second disk answers within the same query. A signature of 0 is an
// answer, "0", while one of type Text gives an empty id and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskIdTest,
    ::testing::Values(
        DiskCase{"SerialOfFirstDisk",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"WD-1234")},
                        {"Signature", FakeProperty::Integer(7)}}),
                  Disk({{"SerialNumber", FakeProperty::Text(u"OTHER")}})},
                 "WD-1234",
                 "",
                 1},
        DiskCase{"BlanksAreKept",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"  S3Z 9  ")}})},
                 "  S3Z 9  ",
                 "",
                 1},
        DiskCase{"EmptyFirstSerialGoesToSignatureDespiteLaterSerial",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"")},
                        {"Signature", FakeProperty::Integer(305419896)}}),
                  Disk({{"SerialNumber", FakeProperty::Text(u"LATER")}})},
                 "305419896",
                 "",
                 2},
        DiskCase{"AllBitsSetSignatureIsUnsigned",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"")},
                        {"Signature", FakeProperty::Integer(0xFFFFFFFFu)}})},
                 "4294967295",
                 "",
                 2},
        DiskCase{"NoSerialPropertyPrintsOncePerDiskThenSignature",
                 {Disk({{"SerialNumber", NO_SERIAL}, {"Signature", FakeProperty::Integer(42)}}),
                  Disk({{"SerialNumber", NO_SERIAL}, {"Signature", FakeProperty::Integer(43)}})},
                 "42",
                 std::string(NOT_FOUND_LINE) + NOT_FOUND_LINE,
                 2},
        DiskCase{"FirstReadableDiskDecides",
                 {Disk({{"SerialNumber", NO_SERIAL}}),
                  Disk({{"SerialNumber", FakeProperty::Text(u"SECOND")}})},
                 "SECOND",
                 NOT_FOUND_LINE,
                 1},
        DiskCase{"NullSerialGoesToSignature",
                 {Disk({{"SerialNumber", FakeProperty::Null()},
                        {"Signature", FakeProperty::Integer(0)}})},
                 "0",
                 "",
                 2},
        DiskCase{"SignatureOfAnotherTypeGivesEmpty",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"")},
                        {"Signature", FakeProperty::Text(u"123")}})},
                 "",
                 "",
                 2},
        DiskCase{"NothingReadable",
                 {Disk({{"SerialNumber", FakeProperty::Text(u"")}})},
                 "",
                 NOT_FOUND_LINE,
                 2},
        DiskCase{"NoDisks", {}, "", "", 2}),
    [](const ::testing::TestParamInfo<DiskCase>& param) { return std::string(param.param.name); });

TEST(ProcessorIdTest, FirstProcessorOnly) {
    FakeScript script;
    script.classes[PROCESSOR_QUERY] = {
        Disk({{"ProcessorId", FakeProperty::Text(u"BFEBFBFF000906EA")}}),
        Disk({{"ProcessorId", FakeProperty::Text(u"178BFBFF00A00F11")}})};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    std::ostringstream diag;

    EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), "BFEBFBFF000906EA");
    EXPECT_EQ(diag.str(), "");
    // One call shows that the enumeration stops at the first answer and is not read to its end.
    EXPECT_EQ(std::count(platform.log.begin(), platform.log.end(), "next"), 1);
    ExpectContextEmpty(ctx, platform);
}

TEST(QueryArgumentsTest, EveryStepGetsItsFixedArguments) {
    FakeScript script;
    script.classes[PROCESSOR_QUERY] = {Disk({{"ProcessorId", FakeProperty::Text(u"X")}})};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    std::ostringstream diag;
    WebGet_CPUID(ctx, platform, diag);

    const FakeCalls& calls = platform.calls;
    EXPECT_EQ(calls.ns, u"ROOT\\CIMV2");
    // FakeCalls starts this at 99, so 0 can only come from the call.
    EXPECT_EQ(calls.securityFlags, 0);
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(calls.blanket.has_value());
    EXPECT_EQ(calls.blanket->authnService, 10u);
    EXPECT_EQ(calls.blanket->authzService, 0u);
    EXPECT_EQ(calls.blanket->authnLevel, 3u);
    EXPECT_EQ(calls.blanket->impLevel, 3u);
    EXPECT_EQ(calls.blanket->capabilities, 0u);
    EXPECT_EQ(calls.language, u"WQL");
    // Comparing the whole vector also proves that just one query was sent.
    EXPECT_EQ(calls.queries, std::vector<std::u16string>{u"SELECT * FROM Win32_Processor"});
    EXPECT_EQ(calls.queryFlags, 0x30);
    EXPECT_EQ(calls.nextTimeout, -1);
    EXPECT_EQ(calls.nextCount, 1u);
    EXPECT_EQ(calls.propertyNames, std::vector<std::u16string>{u"ProcessorId"});
}

TEST(QueryContextTest, ReleasedInOrderAfterASuccessfulRead) {
    FakeScript script;
    // Only negative values are failures, so a check for equality with zero would wrongly stop
    // here.
    script.queryStatus = 0x00040005;  // a success status that is not zero
    script.classes[DISK_QUERY] = {Disk({{"SerialNumber", FakeProperty::Text(u"A")}})};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    // A negative leftover must not be taken for a failure of this query.
    ctx.m_hResult = -1;  // whatever construction left
    std::ostringstream diag;

    EXPECT_EQ(GetWmiProperty(ctx, platform, diag, "DiskDrive", "SerialNumber", WMI_VALUE_TEXT),
              "A");
    EXPECT_EQ(platform.log,
              (std::vector<std::string>{"locator", "connect", "blanket", "query", "next", "get 1",
                                        "release services", "release locator", "release enumerator",
                                        "release object 1"}));
    // The query's status is the one that stays: Next and Get both returned 0 here and did not
    // overwrite it.
    EXPECT_EQ(ctx.m_hResult, 0x00040005);
    ExpectContextEmpty(ctx, platform);
}

TEST(QueryContextTest, EachObjectIsReleasedWhenTheNextArrives) {
    FakeScript script;
    // Neither disk has a Signature, so both reads fail and the enumeration runs to its end.
    script.classes[DISK_QUERY] = {Disk({}), Disk({})};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    std::ostringstream diag;

    EXPECT_EQ(GetWmiProperty(ctx, platform, diag, "DiskDrive", "Signature", WMI_VALUE_UINT), "");
    // Object 1 is held until the second "next" delivers its successor. The third "next" delivers
    // nothing, so object 2 stays in the context and is released last, in the final cleanup. Each
    // failed "get" is followed by a request for error information on the same object.
    EXPECT_EQ(platform.log,
              (std::vector<std::string>{
                  "locator", "connect", "blanket", "query", "next", "get 1", "errorinfo 1", "next",
                  "release object 1", "get 2", "errorinfo 2", "next", "release services",
                  "release locator", "release enumerator", "release object 2"}));
    ExpectContextEmpty(ctx, platform);
}

TEST(QueryContextTest, StatusOfNextIsNotConsulted) {
    FakeScript script;
    // Negative as an HResult, yet the object that came with it must still be read.
    script.nextStatus = static_cast<HResult>(0x80041032u);  // reported with an object anyway
    script.classes[PROCESSOR_QUERY] = {Disk({{"ProcessorId", FakeProperty::Text(u"ID")}})};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    std::ostringstream diag;

    EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), "ID");
    ExpectContextEmpty(ctx, platform);
}

struct StepFailure {
    const char* name;
    // A pointer to member lets one test body fail whichever step the case names.
    HResult FakeScript::*status;
    std::vector<std::string> expectedLog;  // one query's worth
};

void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class StepFailureTest : public ::testing::TestWithParam<StepFailure> {};

TEST_P(StepFailureTest, EmptyResultAndTheRightReleases) {
    const StepFailure& c = GetParam();
    constexpr HResult UNAVAILABLE = static_cast<HResult>(0x800706BAu);  // RPC server unavailable
    FakeScript script;
    script.*(c.status) = UNAVAILABLE;
    // Both classes hold readable data, so an empty result can come only from the failed step.
    script.classes[DISK_QUERY] = {Disk(
        {{"SerialNumber", FakeProperty::Text(u"S")}, {"Signature", FakeProperty::Integer(1)}})};
    script.classes[PROCESSOR_QUERY] = {Disk({{"ProcessorId", FakeProperty::Text(u"P")}})};

    {
        // Each block has its own platform, so its log starts empty and can be compared as a whole.
        FakeManagementPlatform platform(script);
        WmiQueryContext ctx;
        std::ostringstream diag;
        EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), "");
        EXPECT_EQ(platform.log, c.expectedLog);
        EXPECT_EQ(ctx.m_hResult, UNAVAILABLE);
        // A failed step shows only in m_hResult; the diagnostic stream is for failed property
        // reads.
        EXPECT_EQ(diag.str(), "");
        ExpectContextEmpty(ctx, platform);
    }
    {
        // The disk id tries the serial number, then the signature.
        FakeManagementPlatform platform(script);
        WmiQueryContext ctx;
        std::ostringstream diag;
        EXPECT_EQ(WebGet_IDEID(ctx, platform, diag), "");
        // A failed serial query does not stop the signature query, and each sets up and releases
        // its own chain. For the Connection case that is "locator", "connect", "release locator",
        // twice over.
        std::vector<std::string> twice = c.expectedLog;
        twice.insert(twice.end(), c.expectedLog.begin(), c.expectedLog.end());
        EXPECT_EQ(platform.log, twice);
        EXPECT_EQ(ctx.m_hResult, UNAVAILABLE);
        EXPECT_EQ(diag.str(), "");
        ExpectContextEmpty(ctx, platform);
    }
}

// A failed step leaves no object of its own, so the releases cover just what earlier steps made:
// nothing for the locator, the locator for the connection. The proxy blanket and the query fail
// when services already exist, so both services and locator are released, services first.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    ::testing::Values(
        StepFailure{"Locator", &FakeScript::locatorStatus, {"locator"}},
        StepFailure{
            "Connection", &FakeScript::connectStatus, {"locator", "connect", "release locator"}},
        StepFailure{"ProxyBlanket",
                    &FakeScript::blanketStatus,
                    {"locator", "connect", "blanket", "release services", "release locator"}},
        StepFailure{
            "Query",
            &FakeScript::queryStatus,
            {"locator", "connect", "blanket", "query", "release services", "release locator"}}),
    [](const ::testing::TestParamInfo<StepFailure>& param) {
        // Becomes part of the test's name, so it must be unique in the suite and hold only
        // letters, digits and underscores.
        return std::string(param.param.name);
    });

struct DiagnosticCase {
    const char* name;
    HResult status;
    std::optional<std::u16string> errorDescription;
    std::string expected;
};

void PrintTo(const DiagnosticCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticTest : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(DiagnosticTest, TwoLinePrint) {
    const DiagnosticCase& c = GetParam();
    FakeScript script;
    // The property exists but its read fails with the status of the case, so any status can be
    // formatted, not just the one for an absent property.
    script.classes[PROCESSOR_QUERY] = {
        FakeObjectScript{{{"ProcessorId", FakeProperty::Fails(c.status)}}, c.errorDescription}};
    FakeManagementPlatform platform(script);
    WmiQueryContext ctx;
    std::ostringstream diag;

    EXPECT_EQ(WebGet_CPUID(ctx, platform, diag), "");
    EXPECT_EQ(diag.str(), c.expected);
}

// The facility is 13 bits wide: 0x9FFF1234 has 0x1FFF there, which is 8191, and code 0x1234, which
// is 4660; an 11-bit mask would print 2047. The "Com error" line follows only when the object has
// a description, and each accented letter in it comes out as one '?'.
INSTANTIATE_TEST_SUITE_P(
    Formats, DiagnosticTest,
    ::testing::Values(
        DiagnosticCase{"NotFound", HR_WMI_E_NOT_FOUND, std::nullopt, NOT_FOUND_LINE},
        DiagnosticCase{"NotFoundWithErrorInfo", HR_WMI_E_NOT_FOUND, u"Not found",
                       std::string(NOT_FOUND_LINE) + "Com error = Not found\n"},
        // The description is converted by the platform (the fake shows '?').
        DiagnosticCase{"DescriptionConverted", static_cast<HResult>(0x80070005u),
                       u"Acc\u00e8s refus\u00e9",
                       "Error, HRESULT = -2147024891, severity = 1, facility = 7, code = 5\n"
                       "Com error = Acc?s refus?\n"},
        DiagnosticCase{
            "WideFacility", static_cast<HResult>(0x9FFF1234u), std::nullopt,
            "Error, HRESULT = -1610673612, severity = 1, facility = 8191, code = 4660\n"}),
    [](const ::testing::TestParamInfo<DiagnosticCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace ordelin::machineid::testing
