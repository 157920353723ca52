// A control on the scripted fake library, with helpers shared by the suites.
#ifndef ORDELIN_TESTS_CONTROL_CONTROL_FIXTURE_H
#define ORDELIN_TESTS_CONTROL_CONTROL_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/method_table.h"
#include "control/ordelin_ctrl.h"
#include "tests/control/fake_key_library.h"
#include "tests/support/gbk.h"

namespace ordelin::testing {

using testsupport::FromGbk;
using testsupport::ToGbk;

// Position of the first entry equal to `event` (npos-like -1 when absent), and
// of the last one.
int FirstIndex(const EventLog& log, const std::string& event);
int LastIndex(const EventLog& log, const std::string& event);

// a followed by b.
inline EventLog operator+(EventLog a, const EventLog& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ControlTest : public ::testing::Test {
protected:
    FakeKeyLibrary m_lib;
    RecordingMessageBox m_box{&m_lib.Log()};
    ControlPlatform m_platform;
    std::unique_ptr<COrdelinCtrl> m_ctrl;

    ControlTest() {
        m_platform.messageBox = &m_box;
        m_platform.moduleLoader = &m_lib;
    }

    // Every test: no connection left open, no handle used after it was closed.
    void TearDown() override {
        m_ctrl.reset();
        EXPECT_EQ(m_lib.OpenConnections(), 0) << "a connection was left open";
        EXPECT_EQ(m_lib.BadHandleUses(), 0) << "a closed or unknown handle was used";
    }

    // Builds the control (after the fake's scripting of the library itself).
    COrdelinCtrl& Create() {
        m_ctrl = std::make_unique<COrdelinCtrl>(m_platform);
        return *m_ctrl;
    }
    COrdelinCtrl& Control() { return m_ctrl ? *m_ctrl : Create(); }

    // Calls a method by name through the method table.
    Value Call(const std::string& method, std::vector<Value> args = {}) {
        const MethodInfo* m = FindMethod(method);
        EXPECT_NE(m, nullptr) << method;
        return m ? InvokeMethod(Control(), *m, args) : Value{};
    }

    void Silent() { Control().WebShowInternalMsg(0); }

    // Texts of the boxes shown so far, as UTF-8.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        for (const auto& s : m_box.shown) out.push_back(FromGbk(s.text));
        return out;
    }
};

// One fake library with its control, for tables that need a fresh token per case.
struct Rig {
    FakeKeyLibrary lib;
    RecordingMessageBox box{&lib.Log()};
    ControlPlatform platform;
    std::unique_ptr<COrdelinCtrl> ctrl;

    Rig() {
        platform.messageBox = &box;
        platform.moduleLoader = &lib;
    }
    COrdelinCtrl& Control() {
        if (!ctrl) ctrl = std::make_unique<COrdelinCtrl>(platform);
        return *ctrl;
    }
    // Builds the control in the given mode and forgets what construction logged.
    COrdelinCtrl& Control(bool messageMode) {
        Control().WebShowInternalMsg(messageMode ? 1 : 0);
        return *ctrl;
    }
};

// How one failure must have been reported.
struct ExpectedReport {
    std::int32_t code;
    const char* text;      // UTF-8
    bool disconnectFirst;  // the method's connection closed before the report
    bool ownedByControl = true;
};

// Checks the report of the one failure a call made: in message mode the box
// (text, caption, owner, its place relative to the method's disconnect) and
// the code left at 0; in silent mode the code and no box. Also that nothing
// stayed connected.
void ExpectReported(Rig& rig, bool messageMode, const ExpectedReport& e);

// A token enrolled with this name and key data.
FakeToken EnrolledToken(const std::string& name, std::vector<std::uint8_t> keyData);

// 24 distinct key bytes, and their hexadecimal text.
std::vector<std::uint8_t> SampleKey();
extern const char SAMPLE_KEY_HEX[];

}  // namespace ordelin::testing

#endif  // ORDELIN_TESTS_CONTROL_CONTROL_FIXTURE_H
