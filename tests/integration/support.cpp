/*
 * Runs each end-to-end test against its own token store, with the environment as the channel to
 * the library: SetUp exports the store and trace paths, and SetFaults exports the rules. The
 * helper methods change or read the store through a vzkey child process, so they do not go through
 * the control under test. What the library did comes back through the trace file, which ReadTrace
 * parses for RecordingBox and for the connection check in TearDown.
 */
#include "support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/gbk.h"

namespace ordelin::integration {

using testsupport::ToGbk;

std::string VzkeyPath() { return ORDELIN_VZKEY_PATH; }
std::string OrdelinPath() { return ORDELIN_CLI_PATH; }
std::string SoftTokenPath() { return ORDELIN_SOFT_TOKEN_PATH; }

namespace gbk {
// Built at run time during static initialization, so a static initializer in another source file
// must not rely on these strings being ready.
const std::string CAPTION = ToGbk("Tovaris登录控件");
const std::string NO_KEY = ToGbk("未检测到电子钥匙盘");
const std::string NO_KEY_2 = ToGbk("未检测到电子钥匙盘_2");
const std::string NO_DRIVER = ToGbk("未检测到电子钥匙盘驱动程序");
const std::string NO_DRIVER_1 = ToGbk("未检测到电子钥匙盘驱动程序_1");
const std::string BAD_PIN = ToGbk("输入钥匙盘密码错误");
const std::string SERIAL_FAILED = ToGbk("获取KEY序列号失败");
}  // namespace gbk

void RecordingBox::Show(const std::string& text, const std::string& caption, bool ownedByControl) {
    // The trace is read afresh at each box, so its line count places the box among the library
    // calls; no trace file yet gives 0.
    shown.push_back({text, caption, ownedByControl, ReadTrace(m_tracePath).size()});
}

std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        TraceLine t;
        for (std::string w; words >> w;) {
            // Splits at the first '=', so "a=b=c" gives field a the value "b=c"; a word without
            // '=' becomes the entry.
            std::size_t eq = w.find('=');
            if (eq == std::string::npos)
                t.entry = w;
            else
                t.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        lines.push_back(std::move(t));
    }
    return lines;
}

void SoftTokenTest::SetUp() {
    m_dir = std::make_unique<TempDir>();
    m_store = m_dir->Path() + "/store";
    m_trace = m_dir->Path() + "/trace.log";
    setenv("VZ_STORE", m_store.c_str(), 1);
    setenv("VZ_TRACE", m_trace.c_str(), 1);
    unsetenv("VZ_FAULTS");
    m_box = std::make_unique<RecordingBox>(m_trace);
}

void SoftTokenTest::TearDown() {
    // The control goes first so that connections it closes on destruction are in the trace before
    // the check; the folder goes last because the check reads the trace in it.
    m_control.reset();
    ExpectNoConnectionOpen();
    unsetenv("VZ_FAULTS");
    unsetenv("VZ_TRACE");
    unsetenv("VZ_STORE");
    m_dir.reset();
}

std::string SoftTokenTest::Vzkey(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VzkeyPath(), "--store", m_store};
    argv.insert(argv.end(), args.begin(), args.end());
    // vzkey works on the store directly; no faults or trace of the library.
    ProcessResult r =
        RunProcess(argv, "", {{"VZ_FAULTS", std::nullopt}, {"VZ_TRACE", std::nullopt}});
    EXPECT_EQ(r.exitCode, 0) << "vzkey " << args.at(0) << ": " << r.err;
    return r.out;
}

int SoftTokenTest::VzkeyStatus(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VzkeyPath(), "--store", m_store};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", {{"VZ_FAULTS", std::nullopt}, {"VZ_TRACE", std::nullopt}}).exitCode;
}

void SoftTokenTest::Insert(int slot, const std::string& serial, const std::string& pin) {
    Vzkey({"init", std::to_string(slot), "--serial", serial, "--pin", pin});
}

std::optional<std::string> SoftTokenTest::TokenFile(int slot, int fileId) {
    std::vector<std::string> argv{
        VzkeyPath(), "--store", m_store, "read", std::to_string(slot), std::to_string(fileId)};
    ProcessResult r =
        RunProcess(argv, "", {{"VZ_FAULTS", std::nullopt}, {"VZ_TRACE", std::nullopt}});
    // Any non-zero exit counts as no file, which is why this does not go through Vzkey, where it
    // would fail the test.
    if (r.exitCode != 0) return std::nullopt;
    std::string hex = r.out;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return FromHex(hex);
}

void SoftTokenTest::WriteTokenFile(int slot, int fileId, const std::string& bytes) {
    Vzkey({"write", std::to_string(slot), std::to_string(fileId), ToHex(bytes)});
}

std::unique_ptr<COrdelinCtrl> SoftTokenTest::NewControl(keydev::IModuleLoader* loader) {
    if (!m_loader) m_loader = keydev::MakeSystemModuleLoader();
    ControlPlatform p;
    p.messageBox = m_box.get();
    // The control gets plain pointers, so the box and the loader must outlive it.
    p.moduleLoader = loader != nullptr ? loader : m_loader.get();
    return std::make_unique<COrdelinCtrl>(p);
}

COrdelinCtrl& SoftTokenTest::Control() {
    if (!m_control) m_control = NewControl();
    return *m_control;
}

void SoftTokenTest::SetFaults(const std::string& rules) {
    if (rules.empty())
        unsetenv("VZ_FAULTS");
    else
        setenv("VZ_FAULTS", rules.c_str(), 1);
}

void SoftTokenTest::ExpectNoConnectionOpen() {
    // A handle value may be handed out again, so the check is on the balance: two connects and one
    // disconnect leave 1, one connect and two disconnects leave -1. Failed connects are not
    // counted.
    std::map<std::string, int> open;  // handle -> connects minus disconnects
    for (const TraceLine& t : ReadTrace(m_trace)) {
        if (t.entry == "VZConnectDev" && t.fields.count("rc") && t.fields.at("rc") == "0")
            ++open[t.fields.at("handle")];
        if (t.entry == "VZDisconnectDev" && t.fields.count("handle")) --open[t.fields.at("handle")];
    }
    for (const auto& [handle, n] : open)
        EXPECT_EQ(n, 0) << "connection " << handle << (n > 0 ? " left open" : " closed twice");
}

}  // namespace ordelin::integration
