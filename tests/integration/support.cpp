#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scripting/codepage.h"

extern char** environ;

namespace ordelin::integration {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ordelin-it-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string Gbk(const std::string& utf8) {
    std::string error, ansi;
    auto cp = scripting::CodePage::Open("GBK", &error);
    if (!cp || !cp->ToAnsi(utf8, &ansi, &error)) throw std::runtime_error(error);
    return ansi;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& env) {
    // Standard streams go through files, so a chatty child cannot block on a pipe.
    TempDir io;
    const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
    WriteWhole(in, input);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result;
    if (rc != 0) {
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadWhole(out);
    result.err = ReadWhole(err);
    return result;
}

std::string VzkeyPath() { return ORDELIN_VZKEY_PATH; }
std::string OrdelinPath() { return ORDELIN_CLI_PATH; }
std::string SoftTokenPath() { return ORDELIN_SOFT_TOKEN_PATH; }

namespace gbk {
const std::string kCaption = Gbk("Tovaris登录控件");
const std::string kNoKey = Gbk("未检测到电子钥匙盘");
const std::string kNoKey2 = Gbk("未检测到电子钥匙盘_2");
const std::string kNoDriver = Gbk("未检测到电子钥匙盘驱动程序");
const std::string kNoDriver1 = Gbk("未检测到电子钥匙盘驱动程序_1");
const std::string kBadPin = Gbk("输入钥匙盘密码错误");
const std::string kSerialFailed = Gbk("获取KEY序列号失败");
}  // namespace gbk

void RecordingBox::Show(const std::string& text, const std::string& caption, bool ownedByControl) {
    shown.push_back({text, caption, ownedByControl, ReadTrace(m_tracePath).size()});
}

std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        TraceLine t;
        for (std::string w; words >> w;) {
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
    m_store = m_dir->path() + "/store";
    m_trace = m_dir->path() + "/trace.log";
    setenv("VZ_STORE", m_store.c_str(), 1);
    setenv("VZ_TRACE", m_trace.c_str(), 1);
    unsetenv("VZ_FAULTS");
    m_box = std::make_unique<RecordingBox>(m_trace);
}

void SoftTokenTest::TearDown() {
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
