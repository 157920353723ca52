// ordelin-bridge as the browser runs it: the built program over pipes, on
// this build's software token in a temporary store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge_process.h"
#include "oracle.h"
#include "support.h"
#include "tests/support/files.h"
#include "tests/support/hex.h"
#include "tests/support/process.h"

namespace ordelin::bridge::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// The origin Ask fills in when a request names none, and the one most policies here allow.
constexpr const char* PAGE = "http://127.0.0.1:8080";

const std::string FAKE_PINENTRY = ORDELIN_TEST_SCRIPTS_DIR "/fake-pinentry.sh";
const std::string WITH_MACHINE_POLICY = ORDELIN_TEST_SCRIPTS_DIR "/with-machine-policy.sh";
using Env = std::map<std::string, std::optional<std::string>>;

// The machine's own policy must not decide the cases: each program runs
// where /etc/ordelin is what the case says (see with-machine-policy.sh).
bool CanPlaceMachinePolicy() { return geteuid() == 0; }

// Each case writes a policy file, starts the built program through the policy script and talks to
// it in frames. The files that record what happened, the program's log and the dialog's log, lie
// in the case's temporary folder, so cases do not see each other's traces.
class BridgeProgramTest : public integration::SoftTokenTest {
protected:
    void SetUp() override {
        SoftTokenTest::SetUp();
        // Hiding the machine's folder takes root. Without it an existing policy there could decide
        // the outcome, so the case is skipped and not failed.
        if (fs::exists("/etc/ordelin") && !CanPlaceMachinePolicy())
            GTEST_SKIP() << "this machine has /etc/ordelin; hiding it needs root";
        m_policy = m_dir->Path() + "/bridge.json";
        m_err = m_dir->Path() + "/bridge.err";
        m_dialogLog = m_dir->Path() + "/pinentry.log";
        // The fifteen methods as a page that passes PINs uses them: nothing asked.
        WritePolicy(std::string("{\"allowed_origins\": [{\"origin\": \"") + PAGE +
                    "\", \"confirm\": []}]}");
    }
    // The stream is a temporary that is destroyed at the end of the statement, so the text is on
    // disk before a program started next can read it.
    void WritePolicy(const std::string& text) { std::ofstream(m_policy, std::ios::trunc) << text; }
    // A policy whose dialog is the scripted pinentry.
    void WriteDialogPolicy(const std::string& entries) {
        // The entries are pasted into the JSON array as they are, so a caller passing a plain
        // origin has to include its quotes.
        WritePolicy("{\"pinentry\": \"" + FAKE_PINENTRY + "\", \"allowed_origins\": [" + entries +
                    "]}");
    }
    // The bridge as a browser starts it; by default as Chromium does, with a
    // display and the scripted pinentry's settings in its environment.
    std::unique_ptr<BridgeProcess> Start(
        std::vector<std::string> args = {"chrome-extension://" ORDELIN_EXTENSION_ID "/"},
        Env env = {}, const std::string& machinePolicy = "-") {
        // The shell runs the script, which gets the machine policy and the bridge's path. The
        // arguments of the case follow those four.
        args.insert(args.begin(),
                    {"/bin/sh", WITH_MACHINE_POLICY, machinePolicy, ORDELIN_BRIDGE_PATH});
        // emplace does not replace an existing key, so what a case sets wins over these defaults,
        // including a variable it wants removed, as with DISPLAY set to nullopt.
        env.emplace("ORDELIN_BRIDGE_POLICY", m_policy);
        env.emplace("DISPLAY", ":987");
        env.emplace("FAKE_LOG", m_dialogLog);
        return std::make_unique<BridgeProcess>(args, env, m_err);
    }
    std::unique_ptr<BridgeProcess> StartWith(Env env) {
        return Start({"chrome-extension://" ORDELIN_EXTENSION_ID "/"}, std::move(env));
    }
    // One request, and its reply before the next is sent.
    Json Ask(BridgeProcess& bridge, Json request) {
        // The id is always assigned here and counts on across bridges within a case, so a reply
        // carrying an earlier id is caught by the comparison below.
        request["id"] = ++m_id;
        // A request that has an origin keeps it even when it is null, since contains looks at the
        // key and not at its value.
        if (!request.contains("origin")) request["origin"] = PAGE;
        bridge.Send(request);
        std::optional<Json> reply = bridge.Receive();
        if (!reply) {
            // Records the failure and goes on. The program's standard error is added because it is
            // the likeliest place to say why nothing came.
            ADD_FAILURE() << "no reply to " << request.dump()
                          << "; stderr: " << testsupport::ReadFile(m_err);
            return Json();
        }
        EXPECT_EQ((*reply)["id"], m_id);
        return *reply;
    }
    // The array holds the method's name followed by its arguments. A null in the place of a PIN
    // asks the bridge to get it from the dialog.
    Json Call(BridgeProcess& bridge, Json call) {
        return Ask(bridge, {{"type", "call"}, {"call", std::move(call)}});
    }
    static Json Hello() {
        return {{"type", "hello"}, {"library", "1.0.0"}, {"extension", "1.1.0"}};
    }

    Json SiteAnswer(BridgeProcess& bridge, const std::string& challenge, Json pin,
                    const std::string& origin = PAGE) {
        return Ask(bridge, {{"origin", origin},
                            {"type", "site_answer"},
                            {"challenge", challenge},
                            {"pin", std::move(pin)}});
    }

    std::string m_policy;
    std::string m_err;
    std::string m_dialogLog;
    int m_id = 0;
};

// The key arrives as hex text and is decoded first, so the 48 digits of an enrolled key serve as
// 24 bytes. OpenSSL computes the expected value independently of the bridge.
std::string Hmac(const std::string& keyHex, const std::string& message) {
    return integration::OpenSslHmacSha256(integration::FromHex(keyHex), message);
}

// The zero bytes are added as single characters because a zero inside a literal would end it. They
// mark where the origin stops and the challenge starts, so two different pairs cannot run together
// into the same message.
std::string SiteMessage(const std::string& origin, const std::string& challenge) {
    return std::string("ordelin-site-answer-v1") + '\0' + origin + '\0' + challenge;
}

// Walks through the usual life of a token on one connection: enrol, encrypt, change the PIN, store
// data, then lose the token. Later steps depend on earlier ones, as after the change to 5678 the
// calls use the new PIN.
TEST_F(BridgeProgramTest, LoginFlowOneReplyPerRequest) {
    Insert(0, "BRIDGE-1", "1234");
    auto bridge = Start();
    const Json hello = Ask(*bridge, Hello());
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["version"], ORDELIN_VERSION_TEXT);
    EXPECT_EQ(hello["protocol"], 2);

    EXPECT_EQ(Call(*bridge, {"WebKeyExist"})["result"], 1);
    const Json enrol = Call(*bridge, {"WebRegisterKey", "张三", "1234", false, ""});
    const std::string key = enrol["result"];
    // 48 hex digits are 24 bytes, the three 8-byte keys of triple DES. An assertion, because the
    // comparison below needs a key of that size.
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
    // Switches to silent mode. The next call on the missing token returns no box and leaves its
    // error code to be asked for.
    Call(*bridge, {"WebShowInternalMsg", false});
    const Json silent = Call(*bridge, {"Web3DesCrypt", "abcd", "5678"});
    EXPECT_EQ(silent["messages"].size(), 0u);
    EXPECT_EQ(Call(*bridge, {"WebGetErrorCode"})["result"], 1);

    bridge->CloseInput();
    // Nothing may be left over once the input is closed. Each request above has taken its one
    // reply, so a stray second reply would show up here.
    EXPECT_EQ(bridge->RestOfOutput(), "");
    EXPECT_EQ(bridge->Wait(), 0);
    const std::string log = testsupport::ReadFile(m_err);
    // Both PINs, the key and the challenge have passed through this process by now, so finding any
    // of them in its log means it writes secrets out.
    for (const char* secret : {"1234", "5678", key.c_str(), "challenge-42"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log: " << log;
}

TEST_F(BridgeProgramTest, RefusedOriginMakesNoLibraryCall) {
    Insert(0, "BRIDGE-1", "1234");
    // Empties the record of key library calls, so whatever is found in it later was caused by the
    // bridges started below.
    std::ofstream(m_trace, std::ios::trunc).close();
    // Refused, the program exits at once: a page that may not use the token
    // keeps no program alive, however many it has the browser start.
    for (const char* origin : {"https://evil.example", "http://127.0.0.1:8081", "null"}) {
        for (const char* type : {"call", "hello", "site_answer"}) {
            // A new program for each of the nine combinations, because a refusal ends the one that
            // gave it.
            auto bridge = Start();
            // The request carries the fields of all three types at once, so a refusal cannot be
            // put down to a missing field and must come from the origin.
            const Json reply = Ask(*bridge, {{"origin", origin},
                                             {"type", type},
                                             {"call", {"WebVerifyPin", "1234"}},
                                             {"library", "1.0.0"},
                                             {"extension", "1.0.0"},
                                             {"challenge", "c"},
                                             {"pin", "1234"}});
            EXPECT_EQ(reply["error"]["code"], "origin_not_allowed") << origin << " " << type;
            EXPECT_EQ(bridge->Wait(2000), 0) << "still running after refusing " << origin;
        }
    }
    EXPECT_EQ(testsupport::ReadFile(m_trace), "") << "the key library was called";
    EXPECT_NE(testsupport::ReadFile(m_err).find("refused the origin \"null\": not in the policy"),
              std::string::npos)
        << testsupport::ReadFile(m_err);
    auto bridge = Start();
    // The counter-check: the same call from an allowed origin does leave a trace, which shows that
    // the empty trace above meant no call and not a recording that is switched off.
    EXPECT_EQ(Call(*bridge, {"WebVerifyPin", "1234"})["result"], 0);
    EXPECT_NE(testsupport::ReadFile(m_trace), "");
}

// Each case gives one defective policy and the text expected in the log. Whatever the defect, the
// outcome must be the same: the hello is refused, the program ends with 0 and the log says that no
// origin may use the token.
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
        {std::string("{\"allowed_origins\": [\"http://127.0.0.2:8080\", \"http://localhost\"]}"),
         "dropped entry \"http://localhost\": http://localhost needs a port"},
        {std::string("{\"allowed_origins\": [\"https://*.co.uk\"]}"),
         "dropped entry \"https://*.co.uk\""},
        {std::string("{\"allowed_origins\": "), "not valid JSON"},
    };
    for (const Case& c : cases) {
        // Removes the policy written by SetUp or by the previous case, so nullopt really means
        // that no file is there.
        fs::remove(m_policy);
        if (c.content) WritePolicy(*c.content);
        auto bridge = Start();
        EXPECT_EQ(Ask(*bridge, Hello())["error"]["code"], "origin_not_allowed");
        EXPECT_EQ(bridge->Wait(), 0);
        const std::string log = testsupport::ReadFile(m_err);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("no web origin may use the token"), std::string::npos) << log;
    }
}

TEST_F(BridgeProgramTest, BadFramesGetErrorRepliesAndTheHostGoesOn) {
    auto bridge = Start();
    // Above the bound of 65536 but sent in full. The bridge has to get past the whole body, or the
    // frames that follow would be read from the middle of it.
    bridge->SendBytes(Frame(std::string(70000, ' ')));
    std::optional<Json> r = bridge->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], "request_too_large");
    // The oversized message is not taken apart, so there is no id to answer with and the reply
    // says null.
    EXPECT_EQ((*r)["id"], nullptr);
    // An empty body, JSON that breaks off, and a byte pair that is not UTF-8: 0xC3 opens a
    // two-byte character, but 0x28 cannot continue one.
    for (const std::string bad : {"", "{\"id\": 1,", "\xc3\x28"}) {
        bridge->SendBytes(Frame(bad));
        r = bridge->Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["error"]["code"], "bad_request");
    }
    // An ordinary call still works, which shows that the stream stayed in step after four bad
    // frames.
    EXPECT_EQ(Call(*bridge, {"WebGetErrorCode"})["result"], 0);
    // A request of exactly the bound is carried whole, however the pipe splits it.
    const std::string head = std::string("{\"id\": 77, \"origin\": \"") + PAGE +
                             "\", \"type\": \"call\", \"call\": [\"WebHashData\", \"";
    const std::string tail = "\"]}";
    // The filler makes up the difference, so head, filler and tail come to exactly 65536 bytes,
    // the largest body that is accepted.
    bridge->SendBytes(Frame(head + std::string(65536 - head.size() - tail.size(), 'h') + tail));
    r = bridge->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r,
        Json({{"id", 77}, {"call", "WebHashData"}, {"result", ""}, {"messages", Json::array()}}));
    // A frame cut short by the end of input ends the host cleanly.
    bridge->SendBytes(Frame("{\"id\": 99}").substr(0, 7));
    // Of the 14 bytes of that frame 7 were sent: the length, which announces 10, and 3 bytes of
    // the body. The input now ends while the program still expects 7 more.
    bridge->CloseInput();
    EXPECT_EQ(bridge->RestOfOutput(), "");
    EXPECT_EQ(bridge->Wait(), 0);
}

// Two programs share one store. Silent mode and the error code set on the first must not show on
// the second, which still reports 0 and returns its box.
TEST_F(BridgeProgramTest, EachPageObjectHasItsOwnControl) {
    auto first = Start();
    auto second = Start();
    Call(*first, {"WebShowInternalMsg", false});
    EXPECT_EQ(Call(*first, {"WebGetKeySn"})["messages"].size(), 0u);
    EXPECT_EQ(Call(*first, {"WebGetErrorCode"})["result"], 1);
    EXPECT_EQ(Call(*second, {"WebGetErrorCode"})["result"], 0);
    EXPECT_EQ(Call(*second, {"WebGetKeySn"})["messages"].size(), 1u);
}

// The first half lists argument forms that must be served, the second half near misses that must
// be refused. A command that is mistyped must not leave the program waiting for frames on a
// terminal.
TEST_F(BridgeProgramTest, ServesOnlyWhenStartedAsABrowserStartsIt) {
    const std::string origin = "chrome-extension://" ORDELIN_EXTENSION_ID "/";
    // No arguments at all, an extension origin alone or with a window handle, and the pair of a
    // manifest path and an extension id that Firefox passes, once with a Unix path and once with a
    // Windows one.
    const std::vector<std::string> launches[] = {
        {},
        {origin},
        {origin, "--parent-window=0"},
        {m_dir->Path() + "/.mozilla/native-messaging-hosts/org.ordelin.bridge.json",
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
    // Many entries differ from a valid launch in one detail, such as the missing final slash,
    // capital letters in the id, an empty window handle or a manifest path without the extension
    // id.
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
        // Run directly and not through Start, since these calls end by themselves with an exit
        // code and no frames are exchanged.
        argv.insert(argv.begin(), ORDELIN_BRIDGE_PATH);
        const ProcessResult r = RunProcess(argv, "", {{"ORDELIN_BRIDGE_POLICY", m_policy}});
        EXPECT_EQ(r.exitCode, 2) << u.says;
        EXPECT_NE(r.err.find("ordelin-bridge: " + u.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ordelin-bridge install"), std::string::npos) << "no help: " << r.err;
        // Standard output carries frames when the program serves, so the refusal has to go to
        // standard error alone.
        EXPECT_EQ(r.out, "") << u.says;
    }
}

// Installs for two browsers and one extra profile folder, then checks the status and removes them
// again. All paths lie below a temporary home, so the real user's browsers are not touched.
TEST_F(BridgeProgramTest, InstallStatusUninstallForAUser) {
    const std::string home = m_dir->Path() + "/home";
    const std::string profile = m_dir->Path() + "/profile";
    fs::create_directories(home);
    // XDG_CONFIG_HOME is removed because it would take the place of the .config folder below HOME,
    // where the files are looked for.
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
    // The manifest must hold the full path with symbolic links resolved, since the browser starts
    // the program from there.
    EXPECT_EQ(c["path"], fs::canonical(ORDELIN_BRIDGE_PATH).string());
    EXPECT_EQ(c["allowed_origins"], Json({"chrome-extension://" ORDELIN_EXTENSION_ID "/"}));
    EXPECT_EQ(Json::parse(testsupport::ReadFile(firefox))["allowed_extensions"],
              Json({"bridge@ordelin.org"}));
    // Naming two browsers must not create folders for a third.
    EXPECT_FALSE(fs::exists(home + "/.config/google-chrome"));

    r = run({"install", "--user-data-dir", profile});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(profile + "/NativeMessagingHosts/org.ordelin.bridge.json"));

    r = run({"status"});
    // Without --browser the status covers browsers that were left out, so the result is 1 although
    // two are installed. Asked about Firefox alone, it is 0 further down.
    EXPECT_EQ(r.exitCode, 1) << "chrome and edge are not installed: " << r.out;
    EXPECT_NE(r.out.find("chromium (user): installed: " + chromium), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("firefox (user): installed: " + firefox), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chrome (user): not installed"), std::string::npos) << r.out;
    EXPECT_EQ(run({"status", "--browser", "firefox"}).exitCode, 0);

    r = run({"uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(fs::exists(chromium));
    EXPECT_FALSE(fs::exists(firefox));
    // A plain uninstall does not know the profile folder, so its manifest stays until the command
    // is repeated with the same --user-data-dir.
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
    // Wrong option values and combinations give status 2 and a text naming the problem, as
    // mistyped commands do.
    for (const Usage& u : usage) {
        r = run(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.says;
        EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    }
    r = run({"--version"});
    EXPECT_EQ(r.out, "ordelin-bridge " ORDELIN_VERSION_TEXT "\n");
}

TEST_F(BridgeProgramTest, PinsTypedInTheDialogNeverTheFile) {
    Insert(0, "BRIDGE-1", "1234");
    // This entry demands that the PIN come from the dialog, so a PIN passed by the page is an
    // error even when it would be right.
    WriteDialogPolicy(std::string("{\"origin\": \"") + PAGE + "\", \"pin\": \"dialog\"}");
    std::ofstream(m_trace, std::ios::trunc).close();
    auto bridge = StartWith({{"FAKE_PIN", "1234"}});
    EXPECT_EQ(Ask(*bridge, Hello())["type"], "hello");
    // A page's PIN is refused before the token is touched: no try is spent.
    for (const Json& call : {Json{"WebVerifyPin", "000000"}, Json{"Web3DesCrypt", "c", "000000"},
                             Json{"WebChangeUserPin", "000000", "1"}})
        EXPECT_EQ(Call(*bridge, call)["error"]["code"], "pin_dialog_required") << call;
    EXPECT_EQ(testsupport::ReadFile(m_trace), "") << "the key library was called";
    // The scripted dialog writes its log when it runs, so a missing file shows that it was not
    // started for the refused calls.
    EXPECT_FALSE(fs::exists(m_dialogLog)) << "the dialog was shown";

    // Null hands the question to the dialog. The script answers with FAKE_PIN, which is the
    // token's PIN, so the result is 0.
    EXPECT_EQ(Call(*bridge, {"WebVerifyPin", nullptr})["result"], 0);
    const std::string shown = testsupport::ReadFile(m_dialogLog);
    // The log holds the commands the bridge sent to the dialog. The description must name the
    // asking origin and the purpose, so that a person can tell which page wants the PIN.
    EXPECT_NE(shown.find("SETDESC " + std::string(PAGE) +
                         " wants to check the PIN of your USB key. Enter the PIN to allow it."),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("SETTIMEOUT 60"), std::string::npos) << shown;
    EXPECT_NE(shown.find("GETPIN"), std::string::npos) << shown;
    // Enrolment's consent is the PIN dialog itself.
    const std::string key =
        Call(*bridge, {"WebRegisterKey", "alice", nullptr, false, ""})["result"];
    EXPECT_EQ(key.size(), 48u);
    // The text shown for enrolment has to name the user and warn that an existing key is replaced,
    // because no second question follows.
    EXPECT_NE(testsupport::ReadFile(m_dialogLog).find("as \"alice\". This replaces the key"),
              std::string::npos);
    bridge->CloseInput();
    EXPECT_EQ(bridge->Wait(), 0);
    EXPECT_EQ(testsupport::ReadFile(m_err).find("1234"), std::string::npos);
}

TEST_F(BridgeProgramTest, WhatTheDialogGivesDecidesTheCall) {
    Insert(0, "BRIDGE-1", "1234");
    // A bare origin, without a confirm list of its own, keeps the default questions. The case that
    // refuses WebGet_CPUID depends on that.
    WriteDialogPolicy(std::string("\"") + PAGE + "\"");
    struct Case {
        Env env;
        Json call;
        // Looked at when code is null. Otherwise the reply must be the error with that code.
        Json result;  // null: an error
        const char* code;
        // Whether the key library may be called. It separates a dialog that failed, where nothing
        // reaches the token, from a wrong PIN, which does.
        bool touchesToken;
    };
    // The order counts. The last two cases change the PIN from 1234 to 8642 and back, so the
    // second of them fails if the first did not go through.
    const Case cases[] = {
        {{{"FAKE_ACTION", "cancel"}}, {"WebVerifyPin", nullptr}, nullptr, "user_cancelled", false},
        {{{"FAKE_ACTION", "timeout"}},
         {"Web3DesCrypt", "c", nullptr},
         nullptr,
         "user_cancelled",
         false},
        {{{"FAKE_ACTION", "notty"}},
         {"WebGetUserName", nullptr},
         nullptr,
         "dialog_unavailable",
         false},
        {{{"FAKE_ACTION", "quit"}},
         {"WebVerifyPin", nullptr},
         nullptr,
         "dialog_unavailable",
         false},
        {{{"DISPLAY", std::nullopt}},
         {"WebVerifyPin", nullptr},
         nullptr,
         "dialog_unavailable",
         false},
        // Refusing a consent: the identifier is not read.
        {{{"FAKE_ACTION", "cancel"}}, {"WebGet_CPUID"}, nullptr, "user_cancelled", false},
        // A wrong PIN typed in the dialog is a wrong PIN: it counts on the token.
        {{{"FAKE_PIN", "9999"}}, {"WebVerifyPin", nullptr}, 1, nullptr, true},
        {{{"FAKE_PIN", "1234"}}, {"WebVerifyPin", nullptr}, 0, nullptr, true},
        {{{"FAKE_PIN", "1234"}, {"FAKE_NEW_PIN", "8642"}},
         {"WebChangeUserPin", nullptr, nullptr},
         0,
         nullptr,
         true},
        {{{"FAKE_PIN", "8642"}, {"FAKE_NEW_PIN", "1234"}},
         {"WebChangeUserPin", nullptr, nullptr},
         0,
         nullptr,
         true},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the trace read after the call belongs to this case alone.
        std::ofstream(m_trace, std::ios::trunc).close();
        auto bridge = StartWith(c.env);
        // Silent mode keeps message boxes out of the replies. It leaves no trace either, or the
        // cases that expect none would fail.
        Call(*bridge, {"WebShowInternalMsg", false});
        const Json reply = Call(*bridge, c.call);
        if (c.code != nullptr)
            EXPECT_EQ(reply["error"]["code"], c.code) << c.call << reply;
        else
            EXPECT_EQ(reply["result"], c.result) << c.call << reply;
        EXPECT_EQ(testsupport::ReadFile(m_trace) != "", c.touchesToken) << c.call;
        bridge->CloseInput();
        EXPECT_EQ(bridge->Wait(), 0);
    }
    // The wrong PIN was counted, the change went through and back.
    auto bridge = Start();
    Call(*bridge, {"WebShowInternalMsg", false});
    // Passed by the page and accepted, which proves that the token again has the PIN it started
    // with and was not locked by the wrong try.
    EXPECT_EQ(Call(*bridge, {"WebVerifyPin", "1234"})["result"], 0);

    // A dialog program that cannot be run.
    WritePolicy(std::string("{\"pinentry\": \"/nonexistent/pinentry\", \"allowed_origins\": [\"") +
                PAGE + "\"]}");
    // A new program, started after the policy was rewritten to name the dialog that does not
    // exist.
    bridge = Start();
    const Json missing = Call(*bridge, {"WebVerifyPin", nullptr});
    EXPECT_EQ(missing["error"]["code"], "dialog_unavailable");
    // The error must give the path, so whoever reads it can tell which setting to correct.
    EXPECT_NE(missing["error"]["message"].get<std::string>().find("/nonexistent/pinentry"),
              std::string::npos)
        << missing;
}

// The dialog script hangs on purpose. Closing the bridge's input while it waits must end both
// programs, and quickly, or an abandoned question would stay on the screen.
TEST_F(BridgeProgramTest, TheBrowserGoingAwayClosesAnOpenDialog) {
    Insert(0, "BRIDGE-1", "1234");
    WriteDialogPolicy(std::string("\"") + PAGE + "\"");
    const std::string pidFile = m_dir->Path() + "/pinentry.pid";
    auto bridge = StartWith({{"FAKE_ACTION", "hang"}, {"FAKE_PIDFILE", pidFile}});
    Json request = {
        {"id", 1}, {"origin", PAGE}, {"type", "call"}, {"call", {"WebVerifyPin", nullptr}}};
    // Sent without waiting for a reply, as Ask would do, because none can come while the dialog
    // hangs.
    bridge->Send(request);
    // Waits up to 5 seconds, 500 times 10 ms, for the script to write its process id.
    for (int i = 0; i < 500 && testsupport::ReadFile(pidFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leading zero turns an empty file into 0, which the assertion reports, where stoi on an
    // empty text would throw. In front of a real id it changes nothing.
    const pid_t dialog = std::stoi("0" + testsupport::ReadFile(pidFile));
    ASSERT_GT(dialog, 0) << "the dialog program did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto closed = std::chrono::steady_clock::now();
    bridge->CloseInput();
    // Allows more time than the next line accepts, so a slow end is measured and reported as too
    // slow.
    EXPECT_EQ(bridge->Wait(3000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
    // Signal 0 sends nothing and just asks whether the process exists. An ended process that
    // nobody has waited for still exists in this sense, so the dialog must also have been reaped.
    EXPECT_NE(kill(dialog, 0), 0) << "the dialog program outlived the host";
}

// One key and one challenge are used from two origins. The answers must differ because the origin
// is part of the signed message, so an answer obtained by one site is of no use at the other.
TEST_F(BridgeProgramTest, SiteAnswersAreBoundToTheOriginTheBrowserReported) {
    Insert(0, "BRIDGE-1", "1234");
    const std::string shop = "https://shop.example";
    const std::string bank = "https://bank.example";
    WritePolicy(R"({"allowed_origins": [{"origin": "https://shop.example", "confirm": []},
                                        {"origin": "https://bank.example", "confirm": []}]})");
    auto bridge = Start();
    const std::string key =
        Ask(*bridge, {{"origin", bank},
                      {"type", "call"},
                      {"call", {"WebRegisterKey", "alice", "1234", false, ""}}})["result"];
    ASSERT_EQ(key.size(), 48u);
    // The last character is not ASCII, so the comparison also fixes that the challenge is hashed
    // as its UTF-8 bytes.
    const std::string challenge = "c0ffee-十";
    const Json atBank = SiteAnswer(*bridge, challenge, "1234", bank);
    // Compares the whole reply and not just the result, so an extra field or an unexpected message
    // box fails too.
    EXPECT_EQ(atBank, Json({{"id", m_id},
                            {"call", "siteAnswer"},
                            {"result", Hmac(key, SiteMessage(bank, challenge))},
                            {"messages", Json::array()}}));
    const Json atShop = SiteAnswer(*bridge, challenge, "1234", shop);
    EXPECT_EQ(atShop["result"], Hmac(key, SiteMessage(shop, challenge)));
    EXPECT_NE(atShop["result"], atBank["result"]);
    // Nothing the unbound encryption gives equals it.
    const Json unbound =
        Ask(*bridge,
            {{"origin", bank}, {"type", "call"}, {"call", {"Web3DesCrypt", challenge, "1234"}}});
    // Searches for the answer inside the encryption result, which is stricter than comparing the
    // two, as it would also find the answer embedded in a longer text.
    EXPECT_EQ(unbound["result"].get<std::string>().find(atBank["result"].get<std::string>()),
              std::string::npos);

    // Failures report as Web3DesCrypt does: message mode, then the code.
    const Json wrong = SiteAnswer(*bridge, challenge, "0000", bank);
    EXPECT_EQ(wrong["result"], "");
    // Message mode is still on here, so the wrong PIN comes back as an empty result with one box.
    EXPECT_EQ(wrong["messages"].size(), 1u) << wrong;
    Ask(*bridge, {{"origin", bank}, {"type", "call"}, {"call", {"WebShowInternalMsg", false}}});
    // Removing the token gives a second kind of failure. In silent mode it is seen in the error
    // code 1, the same code LoginFlowOneReplyPerRequest gets for a missing token.
    Vzkey({"remove", "0"});
    EXPECT_EQ(SiteAnswer(*bridge, challenge, "1234", bank)["result"], "");
    EXPECT_EQ(
        Ask(*bridge, {{"origin", bank}, {"type", "call"}, {"call", {"WebGetErrorCode"}}})["result"],
        1);
}

TEST_F(BridgeProgramTest, PatternsOfTheAllowedOrigins) {
    WritePolicy(R"({"allowed_origins": ["https://bank.example", "http://127.0.0.1:8080",
        "https://*.example.com", "https://*.co.uk", "http://localhost"]})");
    auto bridge = Start();
    // Five entries go in and three patterns come out: the wildcard over a public suffix and the
    // localhost entry without a port are dropped. The null origin stops Ask from filling in the
    // page's.
    EXPECT_EQ(
        Ask(*bridge, {{"type", "patterns"}, {"origin", nullptr}})["matches"],
        Json({"https://bank.example/*", "http://127.0.0.1:8080/*", "https://*.example.com/*"}));
}

// Three machine policies are tried against an origin listed in the user's file and one listed in
// the file named by the environment. Those two count only when the machine policy says so;
// otherwise they are refused, even if the machine policy is an empty file.
TEST_F(BridgeProgramTest, AMachinePolicyShutsOutUserFilesAndTheEnvironment) {
    if (!CanPlaceMachinePolicy()) GTEST_SKIP() << "placing a machine policy needs root";
    const std::string machine = m_dir->Path() + "/machine.json";
    const std::string home = m_dir->Path() + "/home";
    fs::create_directories(home + "/.config/ordelin");
    // The user's file lies in the default place below HOME, which is why the programs started
    // below run with XDG_CONFIG_HOME removed.
    std::ofstream(home + "/.config/ordelin/bridge.json")
        << R"({"allowed_origins": ["https://user.example"]})";
    WritePolicy(R"({"allowed_origins": ["https://env.example"]})");
    struct Case {
        const char* machinePolicy;
        bool userAndEnvAllowed;
    };
    for (const Case& c :
         {Case{R"({"allowed_origins": ["https://bank.example"]})", false}, Case{"", false},
          Case{R"({"allowed_origins": [], "allow_user_policy": true})", true}}) {
        // Closed at the end of the statement, so the script finds the complete text when it puts
        // the file in place.
        std::ofstream(machine, std::ios::trunc) << c.machinePolicy;
        for (const char* origin : {"https://user.example", "https://env.example"}) {
            auto bridge = Start({}, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}, machine);
            const Json reply =
                Ask(*bridge, {{"origin", origin}, {"type", "call"}, {"call", {"WebGetErrorCode"}}});
            if (c.userAndEnvAllowed)
                EXPECT_EQ(reply["result"], 0) << c.machinePolicy << origin << reply;
            else
                EXPECT_EQ(reply["error"]["code"], "origin_not_allowed")
                    << c.machinePolicy << origin;
        }
    }
    // status shows it as it stands; install tells a user who to ask.
    std::ofstream(machine, std::ios::trunc)
        << R"({"allowed_origins": ["https://bank.example", "https://*.github.io"]})";
    // Status is run through the same script, so it sees the same machine policy as the serving
    // programs did.
    const std::vector<std::string> base = {"/bin/sh", WITH_MACHINE_POLICY, machine,
                                           ORDELIN_BRIDGE_PATH};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return RunProcess(args, "", {{"HOME", home}, {"ORDELIN_BRIDGE_POLICY", m_policy}});
    };
    const ProcessResult status = run({"status", "--browser", "firefox"});
    // The policy has two entries, but the wildcard over a public suffix is dropped, which leaves a
    // count of 1.
    EXPECT_NE(status.out.find("policy /etc/ordelin/bridge.json: 1 allowed origin(s)"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("dropped entry \"https://*.github.io\""), std::string::npos)
        << status.out;
    // A file that is ignored must still be named together with the reason, or its owner could not
    // tell why the entries have no effect.
    EXPECT_NE(status.out.find(m_policy + ": not read: the machine's policy does not allow"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("allowed: https://bank.example"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\n  dialog: "), std::string::npos) << status.out;
}

// A user without root rights has to be pointed to the file below the home folder and not to the
// one in /etc, which only an administrator could change.
TEST_F(BridgeProgramTest, InstallNamesTheFileTheUserCanEdit) {
    const std::string home = m_dir->Path() + "/home";
    fs::create_directories(home);
    // Without ORDELIN_BRIDGE_POLICY the program has to work out the default place itself, and that
    // path is what the output is checked for.
    const Env env = {
        {"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"ORDELIN_BRIDGE_POLICY", std::nullopt}};
    std::vector<std::string> args = {"/bin/sh", WITH_MACHINE_POLICY, "-",      ORDELIN_BRIDGE_PATH,
                                     "install", "--browser",         "firefox"};
    if (geteuid() == 0) {
        // As a user would: drop root for the program (setpriv is util-linux's).
        args.insert(args.begin() + 3,
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        // The program then runs as user 65534, which must be able to pass through the temporary
        // folder and write below the home folder.
        fs::permissions(m_dir->Path(), fs::perms::all, fs::perm_options::add);
        fs::permissions(home, fs::perms::all, fs::perm_options::add);
    }
    const ProcessResult r = RunProcess(args, "", env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("listed in " + home + "/.config/ordelin/bridge.json (for this user)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("edit /etc"), std::string::npos) << r.out;
}

// Where the program's writable memory holds any of the texts; "" when nowhere.
std::string FoundInMemory(pid_t pid, const std::vector<std::string>& texts) {
    // Walks the program's memory map and searches each readable and writable region through its
    // mem file. Every problem that would make the search worthless returns a text as well, so a
    // caller expecting "" cannot mistake it for a clean result.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    std::ifstream mem(proc + "/mem", std::ios::binary);
    if (!maps || !mem) return "cannot read " + proc;
    std::string found;
    std::size_t scanned = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        // A map line starts with the address range and the permissions, such as rw-p. Read-only
        // regions are passed over because the program cannot have put a PIN there while running.
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        // The range is two hex addresses joined by a dash. The region includes the first address
        // and stops before the second.
        const std::uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // The sanitizer's shadow memory spans terabytes that hold no data.
        if (to - from > (std::uint64_t{1} << 32)) continue;
        // In chunks that overlap by more than a text's length, so none is split unseen.
        constexpr std::uint64_t CHUNK = 1 << 20, OVERLAP = 64;
        // Each read is 1 MiB plus 64 bytes, while the start moves by 1 MiB. A text beginning at
        // offset 1048570 crosses the boundary but lies whole in the first read, as the longest one
        // sought has 30 bytes.
        for (std::uint64_t at = from; at < to; at += CHUNK) {
            std::string bytes(std::min(CHUNK + OVERLAP, to - at), '\0');
            // A failed read leaves the stream in an error state in which later seeks and reads do
            // nothing, so one unreadable chunk would hide all that follow.
            mem.clear();
            mem.seekg(static_cast<std::streamoff>(at));
            if (!mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) continue;
            scanned += bytes.size();
            for (const std::string& t : texts)
                if (bytes.find(t) != std::string::npos) found += t + " in " + line + "\n";
        }
    }
    // An empty result counts only if some memory was in fact searched.
    return scanned > 0 ? found : "nothing could be read in " + proc;
}

// A PIN leaves no copy in the program's memory once its call has been
// answered, whether the page passed it or the person typed it. Long PINs are
// looked for without their first 16 bytes (the allocator writes its own
// pointers over the start of a block it takes back); short ones, which
// strings keep inline (on the stack, in objects), whole.
class PinMemoryTest : public BridgeProgramTest,
                      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

// Sends PINs by each route, from the page, from the dialog and in a site answer, and searches the
// memory of the same running program after every reply. The token's PIN moves from the page's to
// the typed one and back, so each call succeeds or fails for a known reason.
TEST_P(PinMemoryTest, NoPinLeftInTheProgramsMemory) {
    if (geteuid() != 0) GTEST_SKIP() << "reading another program's memory needs root";
    const std::string pagePin = GetParam().first;
    const std::string typedPin = GetParam().second;
    auto sought = [](const std::string& pin) { return pin.size() > 16 ? pin.substr(16) : pin; };
    const std::vector<std::string> tails = {sought(pagePin), sought(typedPin)};
    Insert(0, "BRIDGE-1", pagePin);
    // The empty confirm list removes the questions for consent, so the dialog is used just for the
    // calls that pass null as the PIN.
    WriteDialogPolicy(std::string("{\"origin\": \"") + PAGE + "\", \"confirm\": []}");
    const std::string pins = m_dir->Path() + "/pins";
    std::ofstream(pins) << typedPin << "\n" << pagePin << "\n";
    auto bridge = StartWith({{"FAKE_PINS", pins}});
    // In the order a browser sends the fields: the PIN is the request's last
    // text. The memory is looked at right after each reply, before later
    // calls reuse what the last one freed.
    auto request = [&](const std::string& rest) {
        // The frame is put together by hand because nlohmann::json sorts the keys of an object,
        // which would lose the order of fields this case depends on.
        bridge->SendBytes(Frame("{\"id\": " + std::to_string(++m_id) + ", \"origin\": \"" + PAGE +
                                "\", " + rest + "}"));
        std::optional<Json> reply = bridge->Receive();
        EXPECT_TRUE(reply) << rest;
        // Part of every request, including those without a PIN, so a copy that shows up late is
        // found as well.
        EXPECT_EQ(FoundInMemory(bridge->Pid(), tails), "") << "after " << reply.value_or(Json());
        return reply.value_or(Json());
    };
    auto call = [&](const std::string& callText) {
        return request("\"type\": \"call\", \"call\": " + callText);
    };
    call(R"(["WebShowInternalMsg", false])");
    EXPECT_EQ(call(R"(["WebVerifyPin", ")" + pagePin + "\"]")["result"], 0);
    // The PIN is right, but no key has been enrolled, so the result is empty. The site answer
    // further down is empty for the same reason.
    EXPECT_EQ(call(R"(["Web3DesCrypt", "abc", ")" + pagePin + "\"]")["result"], "");
    EXPECT_EQ(call(R"(["WebChangeUserPin", ")" + pagePin + "\", \"" + typedPin + "\"]")["result"],
              0);
    // By now the token has the typed PIN, so a result of 0 shows that the dialog supplied it. The
    // next call changes it back to the page's PIN, again through the dialog.
    EXPECT_EQ(call(R"(["WebVerifyPin", null])")["result"], 0);
    EXPECT_EQ(call(R"(["WebChangeUserPin", null, null])")["result"], 0);
    EXPECT_EQ(
        request(R"("type": "site_answer", "challenge": "c", "pin": ")" + pagePin + "\"")["result"],
        "");
    EXPECT_EQ(call(R"(["WebGetErrorCode"])")["result"], 11);  // not enrolled
}

// The first pair has 45 and 46 characters and so needs allocated memory, where the first 16 bytes
// are left out of the search. The second pair has 8 each and is sought whole.
INSTANTIATE_TEST_SUITE_P(
    LongAndShort, PinMemoryTest,
    ::testing::Values(std::make_pair("Zq8PagePin3xW-longer-than-any-small-buffer-77",
                                     "Kv5TypedPin7yR-longer-than-any-small-buffer-88"),
                      std::make_pair("Zq8P3xWk", "Kv5T7yRm")));

}  // namespace
}  // namespace ordelin::bridge::test
