// Failure paths end to end: the real library made to fail one chosen call
// (VZ_FAULTS), the control's answer, the token's files afterwards, and no
// connection left open.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "control/method_table.h"
#include "support.h"
#include "tests/support/hex.h"

namespace ordelin::integration {
namespace {

enum class Token { Blank, Enrolled, EnrolledWithData };

struct FaultCase {
    const char* name;
    Token token;
    const char* faults;
    std::function<Value(COrdelinCtrl&)> call;
    Value result;
    std::int32_t code;  // WebGetErrorCode afterwards, in silent mode
    // Files 20, 21 and 23 afterwards: "old" = as before, "none" = absent, "" = not checked.
    const char* file20;
    const char* file21;
    const char* file23;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const char PIN[] = "1234";

Value Register(COrdelinCtrl& c) { return c.WebRegisterKey("carol", PIN, 0, ""); }
Value Crypt(COrdelinCtrl& c) { return c.Web3DesCrypt("challenge", PIN); }
Value UserName(COrdelinCtrl& c) { return c.WebGetUserName(PIN); }
Value SaveData(COrdelinCtrl& c) { return c.WebSaveUserData("new block"); }
Value KeySn(COrdelinCtrl& c) { return c.WebGetKeySn(); }

const Value EMPTY = std::string();

const FaultCase CASES[] = {
    // Enrolment: each step's own code; a failed change leaves the token as
    // it was before the method.
    {"register: existence query of the key file", Token::Enrolled, "VZHasFileExist@21=fail",
     Register, EMPTY, 6, "none", "old", ""},
    {"register: existence query of the name file", Token::Enrolled, "VZHasFileExist@20=fail",
     Register, EMPTY, 6, "old", "old", ""},
    {"register: delete of the key file after the name's", Token::Enrolled, "VZDeleteFile@21=fail",
     Register, EMPTY, 7, "old", "old", ""},
    {"register: create file 20", Token::Enrolled, "VZCreateFile@20=fail", Register, EMPTY, 8, "old",
     "old", ""},
    {"register: write file 20", Token::Blank, "VZWriteFile@20=fail", Register, EMPTY, 8, "none",
     "none", ""},
    {"register: create file 21", Token::Blank, "VZCreateFile@21=fail", Register, EMPTY, 9, "none",
     "none", ""},
    {"register: write file 21", Token::Blank, "VZWriteFile@21=fail", Register, EMPTY, 8, "none",
     "none", ""},
    // A failed write undoes the whole enrolment: the previous one stays whole,
    // never a name of zero bytes or an all-zero key.
    {"register: the name's write on an enrolled token", Token::Enrolled, "VZWriteFile*1=fail",
     Register, EMPTY, 8, "old", "old", ""},
    {"register: the key's write on an enrolled token", Token::Enrolled, "VZWriteFile*2=fail",
     Register, EMPTY, 8, "old", "old", ""},
    {"register: PIN check", Token::Enrolled, "VZVerifyUserPin=fail", Register, EMPTY, 3, "old",
     "old", ""},
    {"register: slot 0 answers the scan, then not the connection", Token::Enrolled,
     "VZConnectDev@0*2=fail", Register, EMPTY, 1, "old", "old", ""},
    // Encryption.
    {"crypt: existence query", Token::Enrolled, "VZHasFileExist@21=fail", Crypt, EMPTY, 6, "", "",
     ""},
    {"crypt: unknown existence answer", Token::Enrolled, "VZHasFileExist@21=flag:2", Crypt, EMPTY,
     11, "", "", ""},
    {"crypt: size query", Token::Enrolled, "VZReadFile@21#size=fail", Crypt, EMPTY, 11, "", "", ""},
    {"crypt: read", Token::Enrolled, "VZReadFile@21#read=fail", Crypt, EMPTY, 10, "", "", ""},
    // User name.
    {"name: existence query", Token::Enrolled, "VZHasFileExist@20=fail", UserName, EMPTY, 6, "", "",
     ""},
    {"name: unknown existence answer", Token::Enrolled, "VZHasFileExist@20=flag:2", UserName, EMPTY,
     13, "", "", ""},
    {"name: size query", Token::Enrolled, "VZReadFile@20#size=fail", UserName, EMPTY, 13, "", "",
     ""},
    {"name: read", Token::Enrolled, "VZReadFile@20#read=fail", UserName, EMPTY, 10, "", "", ""},
    // User data: result codes of its own, the error code untouched (left at 0).
    {"data: existence query", Token::EnrolledWithData, "VZHasFileExist@23=fail", SaveData,
     std::int32_t{3}, 0, "old", "old", "old"},
    {"data: delete", Token::EnrolledWithData, "VZDeleteFile@23=fail", SaveData, std::int32_t{4}, 0,
     "old", "old", "old"},
    {"data: create", Token::EnrolledWithData, "VZCreateFile@23=fail", SaveData, std::int32_t{6}, 0,
     "old", "old", "old"},
    {"data: write", Token::EnrolledWithData, "VZWriteFile@23=fail", SaveData, std::int32_t{5}, 0,
     "old", "old", "old"},
    // Serial number: both steps report code 15 (a failed length query is a
    // failure too, not an empty serial with code 0).
    {"serial: length query", Token::Enrolled, "VZGetSerial#size=fail", KeySn, EMPTY, 15, "", "",
     ""},
    {"serial: read", Token::Enrolled, "VZGetSerial#read=fail", KeySn, EMPTY, 15, "", "", ""},
    // PIN change.
    {"change PIN", Token::Enrolled, "VZChangeUserPin=fail",
     [](COrdelinCtrl& c) -> Value { return c.WebChangeUserPin(PIN, "5678"); }, std::int32_t{1}, 14,
     "", "", ""},
};

class FaultInjectionTest : public SoftTokenTest, public ::testing::WithParamInterface<FaultCase> {};

void ExpectFile(const std::optional<std::string>& now, const std::optional<std::string>& before,
                const char* want, int id) {
    if (std::string(want) == "old") {
        EXPECT_EQ(now, before) << "file " << id << " changed";
    } else if (std::string(want) == "none") {
        EXPECT_EQ(now, std::nullopt) << "file " << id << " exists";
    }
}

TEST_P(FaultInjectionTest, ReportsTheStepsOwnFailure) {
    const FaultCase& fc = GetParam();
    Insert(0, "SN-0001", PIN);
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    if (fc.token != Token::Blank) {
        ASSERT_EQ(c.WebRegisterKey("alice", PIN, 0, "").size(), 48u);
    }
    if (fc.token == Token::EnrolledWithData) {
        ASSERT_EQ(c.WebSaveUserData("old block"), 0);
    }
    const auto before20 = TokenFile(0, 20), before21 = TokenFile(0, 21),
               before23 = TokenFile(0, 23);

    SetFaults(fc.faults);
    EXPECT_EQ(fc.call(c), fc.result);
    EXPECT_EQ(c.WebGetErrorCode(), fc.code);
    SetFaults("");

    ExpectFile(TokenFile(0, 20), before20, fc.file20, 20);
    ExpectFile(TokenFile(0, 21), before21, fc.file21, 21);
    ExpectFile(TokenFile(0, 23), before23, fc.file23, 23);
    EXPECT_TRUE(m_box->shown.empty());
    // The fault really hit: the trace names it.
    bool hit = false;
    for (const TraceLine& t : ReadTrace(m_trace)) hit = hit || t.fields.count("fault") != 0;
    EXPECT_TRUE(hit) << "the rule matched no call";
    ExpectNoConnectionOpen();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FaultInjectionTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<FaultCase>& testInfo) {
                             std::string n;
                             for (const char* p = testInfo.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The library's disconnect made to fail: the control does not read its
// result, so it must neither keep the token held nor undo what the page was
// told had succeeded.
using DisconnectFaultTest = SoftTokenTest;

TEST_F(DisconnectFaultTest, AFailedDisconnectKeepsTheReportedEnrolment) {
    Insert(0, "SN-0001", PIN);
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    ASSERT_EQ(c.WebRegisterKey("alice", PIN, 0, "").size(), 48u);
    SetFaults("VZDisconnectDev=fail");
    const std::string key = c.WebRegisterKey("carol", PIN, 0, "");
    ASSERT_EQ(key.size(), 48u);
    const std::string answer = c.Web3DesCrypt("challenge", PIN);
    SetFaults("");

    EXPECT_EQ(TokenFile(0, 20), std::optional<std::string>("carol"));
    EXPECT_EQ(testsupport::ToHex(TokenFile(0, 21).value_or("")), key)
        << "the token keeps the key the page was given";
    EXPECT_EQ(c.Web3DesCrypt("challenge", PIN), answer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.WebVerifyPin(PIN), 0);
    EXPECT_EQ(c.WebGetErrorCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "no connection kept the token held";
    ExpectNoConnectionOpen();
}

using SerialFaultTest = SoftTokenTest;

TEST_F(SerialFaultTest, SerialFailureIsShownWithoutAnOwnerWindow) {
    Insert(0, "SN-0001", PIN);
    COrdelinCtrl& c = Control();
    for (const char* rule : {"VZGetSerial#size=fail", "VZGetSerial#read=fail"}) {
        SetFaults(rule);
        EXPECT_EQ(c.WebGetKeySn(), "") << rule;
        EXPECT_EQ(c.WebGetErrorCode(), 0) << rule;
    }
    SetFaults("");
    ASSERT_EQ(m_box->shown.size(), 2u);
    for (const Shown& s : m_box->shown) {
        EXPECT_EQ(s.text, gbk::SERIAL_FAILED);
        EXPECT_FALSE(s.owner);
        // Closed before the report.
        ASSERT_GE(s.traceLinesBefore, 1u);
        EXPECT_EQ(ReadTrace(m_trace)[s.traceLinesBefore - 1].entry, "VZDisconnectDev");
    }
    EXPECT_EQ(c.WebGetKeySn(), "SN-0001");
}

}  // namespace
}  // namespace ordelin::integration
