// What the end-to-end tests share: temporary folders, child processes, an
// independent triple-DES (OpenSSL's), and a fixture that gives each test its
// own software-token store with the control bound to the real library.
#ifndef ORDELIN_TESTS_INTEGRATION_SUPPORT_H
#define ORDELIN_TESTS_INTEGRATION_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ordelin_ctrl.h"
#include "keydev/module_loader.h"
#include "oracle.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ordelin::integration {

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

// Paths of the programs of this build.
std::string VzkeyPath();
std::string OrdelinPath();
std::string SoftTokenPath();

// GBK texts of the control's messages and caption that the tests look for.
namespace gbk {
extern const std::string CAPTION;        // Tovaris登录控件
extern const std::string NO_KEY;         // 未检测到电子钥匙盘
extern const std::string NO_KEY_2;       // 未检测到电子钥匙盘_2
extern const std::string NO_DRIVER;      // 未检测到电子钥匙盘驱动程序
extern const std::string NO_DRIVER_1;    // 未检测到电子钥匙盘驱动程序_1
extern const std::string BAD_PIN;        // 输入钥匙盘密码错误
extern const std::string SERIAL_FAILED;  // 获取KEY序列号失败
}  // namespace gbk

struct Shown {
    std::string text;
    std::string caption;
    bool owner;
    std::size_t traceLinesBefore;  // how many library calls had been traced when it was shown
};

// Keeps every box and where in the library's trace it was shown.
class RecordingBox : public IMessageBox {
public:
    explicit RecordingBox(std::string tracePath) : m_tracePath(std::move(tracePath)) {}
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override;
    std::vector<Shown> shown;

private:
    std::string m_tracePath;
};

// One line of the library's trace, split into its fields.
struct TraceLine {
    std::string entry;
    std::map<std::string, std::string> fields;
};
std::vector<TraceLine> ReadTrace(const std::string& path);

// Loads the library by another bare name, to see the control without it.
class RenamingLoader : public keydev::IModuleLoader {
public:
    explicit RenamingLoader(std::string name)
        : m_name(std::move(name)), m_system(keydev::MakeSystemModuleLoader()) {}
    void* Open(const char*) override { return m_system->Open(m_name.c_str()); }
    void* Symbol(void* module, const char* name) override { return m_system->Symbol(module, name); }
    void Release(void* module) override { m_system->Release(module); }

private:
    std::string m_name;
    std::unique_ptr<keydev::IModuleLoader> m_system;
};

// Each test gets a store of its own (VZ_STORE) and a trace (VZ_TRACE) in a
// temporary folder; VZ_FAULTS is cleared. The library reads all three on every
// call, so a test may change them between calls.
class SoftTokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // vzkey on this test's store; the test fails when vzkey does.
    std::string Vzkey(const std::vector<std::string>& args);
    // vzkey's exit code only, for commands expected to fail.
    int VzkeyStatus(const std::vector<std::string>& args);
    void Insert(int slot, const std::string& serial, const std::string& pin);
    // Content of a token file, or nullopt when it does not exist.
    std::optional<std::string> TokenFile(int slot, int fileId);
    void WriteTokenFile(int slot, int fileId, const std::string& bytes);

    // A control bound to the library the normal loader search finds (this
    // build's software token, beside the test program).
    std::unique_ptr<COrdelinCtrl> NewControl(keydev::IModuleLoader* loader = nullptr);
    COrdelinCtrl& Control();  // one control for the test, made on first use

    void SetFaults(const std::string& rules);
    // Every connection the library handed out has been closed again.
    void ExpectNoConnectionOpen();

    std::unique_ptr<TempDir> m_dir;
    std::string m_store;
    std::string m_trace;
    std::unique_ptr<RecordingBox> m_box;
    std::unique_ptr<keydev::IModuleLoader> m_loader;
    std::unique_ptr<COrdelinCtrl> m_control;
};

}  // namespace ordelin::integration

#endif  // ORDELIN_TESTS_INTEGRATION_SUPPORT_H
