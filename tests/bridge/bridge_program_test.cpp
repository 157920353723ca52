// ordelin-bridge as the browser runs it: the built program over pipes, on
// this build's software token in a temporary store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge_process.h"
#include "oracle.h"
#include "support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ordelin::bridge::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ProcessResult;
using testsupport::RunProcess;

constexpr const char* PAGE = "http://127.0.0.1:8080";

class BridgeProgramTest : public integration::SoftTokenTest {
protected:
    void SetUp() override {
        SoftTokenTest::SetUp();
        m_policy = m_dir->path() + "/bridge.json";
        m_err = m_dir->path() + "/bridge.err";
        WritePolicy(std::string("{\"allowed_origins\": [\"") + PAGE + "\"]}");
    }
    void WritePolicy(const std::string& text) { std::ofstream(m_policy, std::ios::trunc) << text; }
    // The bridge as a browser starts it; by default as Chromium does.
    std::unique_ptr<BridgeProcess> Start(std::vector<std::string> args = {
                                             "chrome-extension://" ORDELIN_EXTENSION_ID "/"}) {
        args.insert(args.begin(), ORDELIN_BRIDGE_PATH);
        return std::make_unique<BridgeProcess>(
            args,
            std::map<std::string, std::optional<std::string>>{{"ORDELIN_BRIDGE_POLICY", m_policy}},
            m_err);
    }
    // One request, and its reply before the next is sent.
    Json Ask(BridgeProcess& bridge, Json request) {
        request["id"] = ++m_id;
        if (!request.contains("origin")) request["origin"] = PAGE;
        bridge.Send(request);
        std::optional<Json> reply = bridge.Receive();
        if (!reply) {
            ADD_FAILURE() << "no reply to " << request.dump()
                          << "; stderr: " << testsupport::ReadFile(m_err);
            return Json();
        }
        EXPECT_EQ((*reply)["id"], m_id);
        return *reply;
    }
    Json Call(BridgeProcess& bridge, Json call) {
        return Ask(bridge, {{"type", "call"}, {"call", std::move(call)}});
    }
    static Json Hello() {
        return {{"type", "hello"}, {"library", "1.0.0"}, {"extension", "1.1.0"}};
    }

    std::string m_policy;
    std::string m_err;
    int m_id = 0;
};

TEST_F(BridgeProgramTest, LoginFlowOneReplyPerRequest) {
    Insert(0, "BRIDGE-1", "1234");
    auto bridge = Start();
    const Json hello = Ask(*bridge, Hello());
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["version"], ORDELIN_VERSION_TEXT);
    EXPECT_EQ(hello["protocol"], 1);

    EXPECT_EQ(Call(*bridge, {"WebKeyExist"})["result"], 1);
    const Json enrol = Call(*bridge, {"WebRegisterKey", "张三", "1234", false, ""});
    const std::string key = enrol["result"];
    ASSERT_EQ(key.size(), 48u) << enrol.dump();
    EXPECT_EQ(Call(*bridge, {"Web3DesCrypt", "challenge-42", "1234"})["result"],
              integration::OpenSslTripleDesEcb(integration::FromHex(key), "challenge-42"));
    EXPECT_EQ(Call(*bridge, {"WebGetUserName", "1234"})["result"], "张三");
    EXPECT_EQ(Call(*bridge, {"WebChangeUserPin", "1234", "5678"})["result"], 0);
    EXPECT_EQ(Call(*bridge, {"WebVerifyPin", "5678"})["result"], 0);
    EXPECT_EQ(Call(*bridge, {"WebSaveUserData", "hello, token"})["result"], 0);
    EXPECT_EQ(Call(*bridge, {"WebGetUserData"})["result"], "hello, token");

    // Message mode (the default): the boxes come back with the reply, as
    // UTF-8. Silent mode: the error code instead.
    Vzkey({"remove", "0"});
    const Json none = Call(*bridge, {"WebGetKeySn"});
    EXPECT_EQ(none["result"], "");
    ASSERT_EQ(none["messages"].size(), 1u) << none.dump();
    EXPECT_EQ(none["messages"][0]["text"], "未检测到电子钥匙盘");
    EXPECT_EQ(none["messages"][0]["caption"], "Tovaris登录控件");
    Call(*bridge, {"WebShowInternalMsg", false});
    const Json silent = Call(*bridge, {"Web3DesCrypt", "abcd", "5678"});
    EXPECT_EQ(silent["messages"].size(), 0u);
    EXPECT_EQ(Call(*bridge, {"WebGetErrorCode"})["result"], 1);

    bridge->CloseInput();
    EXPECT_EQ(bridge->RestOfOutput(), "");
    EXPECT_EQ(bridge->Wait(), 0);
    const std::string log = testsupport::ReadFile(m_err);
    for (const char* secret : {"1234", "5678", key.c_str(), "challenge-42"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log: " << log;
}

TEST_F(BridgeProgramTest, RefusedOriginMakesNoLibraryCall) {
    Insert(0, "BRIDGE-1", "1234");
    std::ofstream(m_trace, std::ios::trunc).close();
    auto bridge = Start();
    for (const char* origin : {"https://evil.example", "http://127.0.0.1:8081", "null"}) {
        const Json reply = Ask(
            *bridge, {{"origin", origin}, {"type", "call"}, {"call", {"WebVerifyPin", "1234"}}});
        EXPECT_EQ(reply["error"]["code"], "origin_not_allowed") << origin;
    }
    EXPECT_EQ(testsupport::ReadFile(m_trace), "") << "the key library was called";
    EXPECT_NE(testsupport::ReadFile(m_err).find(
                  "refused the origin \"https://evil.example\": not in the policy"),
              std::string::npos)
        << testsupport::ReadFile(m_err);
    EXPECT_EQ(Call(*bridge, {"WebVerifyPin", "1234"})["result"], 0);
    EXPECT_NE(testsupport::ReadFile(m_trace), "");
}

TEST_F(BridgeProgramTest, BadPoliciesAllowNothingAndSayWhy) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        const char* logged;
    };
    const Case cases[] = {
        {std::nullopt, "not there"},
        {std::string(""), "empty, allows nothing"},
        {std::string("{\"allowed_origins\": [\"http://bank.example\"]}"),
         "http is allowed only for localhost"},
        {std::string("{\"allowed_origins\": "), "not valid JSON"},
    };
    for (const Case& c : cases) {
        fs::remove(m_policy);
        if (c.content) WritePolicy(*c.content);
        auto bridge = Start();
        EXPECT_EQ(Ask(*bridge, Hello())["error"]["code"], "origin_not_allowed");
        bridge->CloseInput();
        EXPECT_EQ(bridge->Wait(), 0);
        const std::string log = testsupport::ReadFile(m_err);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("no web origin may use the token"), std::string::npos) << log;
    }
}

TEST_F(BridgeProgramTest, BadFramesGetErrorRepliesAndTheHostGoesOn) {
    auto bridge = Start();
    bridge->SendBytes(Frame(std::string(70000, ' ')));
    std::optional<Json> r = bridge->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], "request_too_large");
    EXPECT_EQ((*r)["id"], nullptr);
    for (const std::string bad : {"", "{\"id\": 1,", "\xc3\x28"}) {
        bridge->SendBytes(Frame(bad));
        r = bridge->Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["error"]["code"], "bad_request");
    }
    EXPECT_EQ(Call(*bridge, {"WebGetErrorCode"})["result"], 0);
    // A frame cut short by the end of input ends the host cleanly.
    bridge->SendBytes(Frame("{\"id\": 99}").substr(0, 7));
    bridge->CloseInput();
    EXPECT_EQ(bridge->RestOfOutput(), "");
    EXPECT_EQ(bridge->Wait(), 0);
}

TEST_F(BridgeProgramTest, EachPageObjectHasItsOwnControl) {
    auto first = Start();
    auto second = Start();
    Call(*first, {"WebShowInternalMsg", false});
    EXPECT_EQ(Call(*first, {"WebGetKeySn"})["messages"].size(), 0u);
    EXPECT_EQ(Call(*first, {"WebGetErrorCode"})["result"], 1);
    EXPECT_EQ(Call(*second, {"WebGetErrorCode"})["result"], 0);
    EXPECT_EQ(Call(*second, {"WebGetKeySn"})["messages"].size(), 1u);
}

TEST_F(BridgeProgramTest, ServesOnlyWhenStartedAsABrowserStartsIt) {
    const std::string origin = "chrome-extension://" ORDELIN_EXTENSION_ID "/";
    const std::vector<std::string> launches[] = {
        {},
        {origin},
        {origin, "--parent-window=0"},
        {m_dir->path() + "/.mozilla/native-messaging-hosts/org.ordelin.bridge.json",
         "bridge@ordelin.org"},
        {"C:\\ProgramData\\Ordelin\\org.ordelin.bridge.firefox.json",
         "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
    };
    for (const std::vector<std::string>& args : launches) {
        auto bridge = Start(args);
        EXPECT_EQ(Ask(*bridge, Hello())["type"], "hello") << ::testing::PrintToString(args);
        bridge->CloseInput();
        EXPECT_EQ(bridge->Wait(), 0);
    }

    // A command typed wrong is refused at once, even with a terminal's worth of
    // nothing on standard input, and says what it did not know.
    struct Usage {
        std::vector<std::string> args;
        std::string says;
    };
    const Usage usage[] = {
        {{"instal"}, "unknown command 'instal'"},
        {{"--verison"}, "unknown option '--verison'"},
        {{"help"}, "unknown command 'help'"},
        {{""}, "unknown command ''"},
        {{"chrome-extension://abc/"}, "unknown command 'chrome-extension://abc/'"},
        {{"chrome-extension://" ORDELIN_EXTENSION_ID}, "unknown command 'chrome-extension://"},
        {{"chrome-extension://DAMLICEFPIGINNJHDEKOPMLGIBEBDDJM/"}, "unknown command"},
        {{origin, "install"}, "unexpected 'install' after '" + origin + "'"},
        {{origin, "--parent-window="}, "unexpected '--parent-window='"},
        {{origin, "--parent-window=12", "x"}, "unexpected 'x'"},
        {{"/etc/org.ordelin.bridge.json"}, "unknown command '/etc/org.ordelin.bridge.json'"},
        {{"org.ordelin.bridge.json", "bridge@ordelin.org"}, "unknown command"},
        {{"/etc/org.ordelin.bridge.json", "status"}, "unexpected 'status'"},
        {{"/etc/org.ordelin.bridge.json", "bridge@ordelin.org", "--system"},
         "unexpected '--system'"},
    };
    for (const Usage& u : usage) {
        std::vector<std::string> argv = u.args;
        argv.insert(argv.begin(), ORDELIN_BRIDGE_PATH);
        const ProcessResult r = RunProcess(argv, "", {{"ORDELIN_BRIDGE_POLICY", m_policy}});
        EXPECT_EQ(r.exitCode, 2) << u.says;
        EXPECT_NE(r.err.find("ordelin-bridge: " + u.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ordelin-bridge install"), std::string::npos) << "no help: " << r.err;
        EXPECT_EQ(r.out, "") << u.says;
    }
}

TEST_F(BridgeProgramTest, InstallStatusUninstallForAUser) {
    const std::string home = m_dir->path() + "/home";
    const std::string profile = m_dir->path() + "/profile";
    fs::create_directories(home);
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ORDELIN_BRIDGE_PATH);
        return RunProcess(args, "", env);
    };
    ProcessResult r = run({"install", "--browser", "chromium", "--browser", "firefox"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string chromium =
        home + "/.config/chromium/NativeMessagingHosts/org.ordelin.bridge.json";
    const std::string firefox = home + "/.mozilla/native-messaging-hosts/org.ordelin.bridge.json";
    const Json c = Json::parse(testsupport::ReadFile(chromium));
    EXPECT_EQ(c["path"], fs::canonical(ORDELIN_BRIDGE_PATH).string());
    EXPECT_EQ(c["allowed_origins"], Json({"chrome-extension://" ORDELIN_EXTENSION_ID "/"}));
    EXPECT_EQ(Json::parse(testsupport::ReadFile(firefox))["allowed_extensions"],
              Json({"bridge@ordelin.org"}));
    EXPECT_FALSE(fs::exists(home + "/.config/google-chrome"));

    r = run({"install", "--user-data-dir", profile});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(profile + "/NativeMessagingHosts/org.ordelin.bridge.json"));

    r = run({"status"});
    EXPECT_EQ(r.exitCode, 1) << "chrome and edge are not installed: " << r.out;
    EXPECT_NE(r.out.find("chromium (user): installed: " + chromium), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("firefox (user): installed: " + firefox), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chrome (user): not installed"), std::string::npos) << r.out;
    EXPECT_EQ(run({"status", "--browser", "firefox"}).exitCode, 0);

    r = run({"uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(fs::exists(chromium));
    EXPECT_FALSE(fs::exists(firefox));
    EXPECT_TRUE(fs::exists(profile + "/NativeMessagingHosts/org.ordelin.bridge.json"));
    EXPECT_EQ(run({"uninstall", "--user-data-dir", profile}).exitCode, 0);
    EXPECT_FALSE(fs::exists(profile + "/NativeMessagingHosts/org.ordelin.bridge.json"));

    struct Usage {
        std::vector<std::string> args;
        const char* says;
    };
    const Usage usage[] = {
        {{"install", "--browser", "opera"}, "unknown browser 'opera'"},
        {{"install", "--user-data-dir", profile, "--browser", "firefox"}, "Chromium-family"},
        {{"install", "--system", "--user-data-dir", profile}, "leave out --system"},
        {{"install", "--user", "--system"}, "unexpected '--system'"},
        {{"status", "--browser"}, "unexpected '--browser'"},
    };
    for (const Usage& u : usage) {
        r = run(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.says;
        EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    }
    r = run({"--version"});
    EXPECT_EQ(r.out, "ordelin-bridge " ORDELIN_VERSION_TEXT "\n");
}

}  // namespace
}  // namespace ordelin::bridge::test
