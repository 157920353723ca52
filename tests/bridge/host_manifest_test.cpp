/*
 * Checks where each browser's manifest goes, what it says, and how Install, Status and Uninstall
 * treat it on Linux and Windows. An InstallEnvironment describes the machine, TargetFor turns
 * browser and scope into a file and possibly a registry key, and the three operations work on
 * lists of such targets and write a report. Linux cases use real files under a temporary root;
 * Windows cases add MapRegistry, so they run on any platform. Most tests go through install,
 * inspection and removal in that order, each step relying on what the one before left on disk.
 */
#include "bridge/host_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/policy_sources.h"
#include "tests/support/files.h"

namespace ordelin::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* EXTENSION = "damlicefpiginnjhdekopmlgibebddjm";

// Keeps the keys in memory, with the scope as part of the map key, so a user and a system entry of
// the same name stay apart. The error argument is not touched, so callers here may pass null for
// it.
class MapRegistry : public IRegistry {
public:
    bool SetDefaultValue(Scope root, const std::string& key, const std::string& value,
                         std::string*) override {
        keys[{root, key}] = value;
        return true;
    }
    std::optional<std::string> DefaultValue(Scope root, const std::string& key) override {
        const auto it = keys.find({root, key});
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    // Succeeds for a key that is not there as well, so an uninstall can go over a browser that is
    // already gone.
    bool DeleteKey(Scope root, const std::string& key, std::string*) override {
        keys.erase({root, key});
        return true;
    }
    std::map<std::pair<Scope, std::string>, std::string> keys;
};

// Follows the order of AllBrowsers. The Windows test picks Chrome as targets[1] and Firefox as
// targets[3], so a change of that order would break it.
std::vector<ManifestTarget> Targets(Scope scope, const InstallEnvironment& env) {
    std::vector<ManifestTarget> t;
    for (Browser b : AllBrowsers()) t.push_back(TargetFor(b, scope, env));
    return t;
}

// Putting every folder under root lets the system scope be installed without touching the real
// /etc or /usr.
InstallEnvironment LinuxIn(const std::string& root) {
    InstallEnvironment env;
    env.hostPath = "/opt/ordelin/bin/ordelin-bridge";
    env.extensionId = EXTENSION;
    env.home = root + "/home";
    env.configHome = root + "/home/.config";
    env.systemRoot = root;
    return env;
}

TEST(HostManifest, LinuxFoldersEachBrowserReads) {
    const InstallEnvironment env = LinuxIn("/r");
    // Chromium-family user manifests go under the config folder and Firefox's under the home
    // folder itself. The last folder's spelling differs too: NativeMessagingHosts for a
    // Chromium-family user, native-messaging-hosts for the system and for Firefox.
    const std::map<std::pair<Browser, Scope>, std::string> want = {
        {{Browser::Chromium, Scope::User}, "/r/home/.config/chromium/NativeMessagingHosts"},
        {{Browser::Chrome, Scope::User}, "/r/home/.config/google-chrome/NativeMessagingHosts"},
        {{Browser::Edge, Scope::User}, "/r/home/.config/microsoft-edge/NativeMessagingHosts"},
        {{Browser::Firefox, Scope::User}, "/r/home/.mozilla/native-messaging-hosts"},
        {{Browser::Chromium, Scope::System}, "/r/etc/chromium/native-messaging-hosts"},
        {{Browser::Chrome, Scope::System}, "/r/etc/opt/chrome/native-messaging-hosts"},
        {{Browser::Edge, Scope::System}, "/r/etc/opt/edge/native-messaging-hosts"},
        {{Browser::Firefox, Scope::System}, "/r/usr/lib/mozilla/native-messaging-hosts"},
    };
    for (const auto& [where, folder] : want) {
        const ManifestTarget t = TargetFor(where.first, where.second, env);
        EXPECT_EQ(t.file, folder + "/org.ordelin.bridge.json");
        EXPECT_EQ(t.registryKey, "");
    }
    // A profile folder given by the caller takes the place of the browser's whole config path, and
    // the hosts folder goes directly beneath it.
    EXPECT_EQ(TargetFor(Browser::Chromium, Scope::User, env, "/tmp/profile").file,
              "/tmp/profile/NativeMessagingHosts/org.ordelin.bridge.json");
}

TEST(HostManifest, ChromiumAndFirefoxManifestsNameTheirExtension) {
    const InstallEnvironment env = LinuxIn("/r");
    const Json chromium = Json::parse(ManifestJson(Browser::Chrome, env));
    // The description is compared with itself, which leaves its wording free, while an extra key
    // or a different value elsewhere still fails.
    EXPECT_EQ(chromium,
              Json({{"name", "org.ordelin.bridge"},
                    {"description", chromium["description"]},
                    {"path", "/opt/ordelin/bin/ordelin-bridge"},
                    {"type", "stdio"},
                    {"allowed_origins", {"chrome-extension://" + std::string(EXTENSION) + "/"}}}));
    const Json firefox = Json::parse(ManifestJson(Browser::Firefox, env));
    EXPECT_EQ(firefox["allowed_extensions"], Json({"bridge@ordelin.org"}));
    // Firefox refuses a manifest that also has allowed_origins.
    EXPECT_FALSE(firefox.contains("allowed_origins"));
    EXPECT_EQ(firefox["path"], "/opt/ordelin/bin/ordelin-bridge");
}

TEST(HostManifest, InstallStatusUninstallInFolders) {
    testsupport::TempDir dir("ordelin-bridge");
    const InstallEnvironment env = LinuxIn(dir.Path());
    for (Scope scope : {Scope::User, Scope::System}) {
        SCOPED_TRACE(ScopeName(scope));
        const std::vector<ManifestTarget> targets = Targets(scope, env);
        std::ostringstream before, installed, status, removed, after;
        EXPECT_FALSE(Status(targets, env, before));
        // Before anything is installed the report may hold nothing but "not installed" lines, so
        // each line is checked rather than the text as a whole.
        std::istringstream lines(before.str());
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(line.find(": not installed: "), std::string::npos) << line;
        ASSERT_TRUE(Install(targets, env, installed)) << installed.str();
        for (const ManifestTarget& t : targets) {
            const std::optional<std::string> text = ReadWholeFile(t.file);
            ASSERT_TRUE(text) << t.file;
            // Compared as text, so the file must hold exactly what ManifestJson gives for that
            // browser, Firefox's variant included.
            EXPECT_EQ(*text, ManifestJson(t.browser, env));
        }
        EXPECT_TRUE(Install(targets, env, installed));  // again: replaced in place
        EXPECT_TRUE(Status(targets, env, status)) << status.str();
        EXPECT_EQ(status.str().find("not installed"), std::string::npos);
        EXPECT_TRUE(Uninstall(targets, env, removed)) << removed.str();
        for (const ManifestTarget& t : targets) EXPECT_FALSE(fs::exists(t.file)) << t.file;
        EXPECT_FALSE(Status(targets, env, after));
        EXPECT_NE(
            after.str().find("chromium (" + std::string(ScopeName(scope)) + "): not installed"),
            std::string::npos)
            << after.str();
        std::ostringstream again;
        // Removing what is already gone counts as success and is merely mentioned, so an uninstall
        // can be repeated. Status, by contrast, returns false when nothing is installed.
        EXPECT_TRUE(Uninstall(targets, env, again));
        EXPECT_NE(again.str().find("nothing installed at"), std::string::npos);
    }
}

TEST(HostManifest, StatusTellsWhatIsWrongAndUninstallLeavesOthersFiles) {
    testsupport::TempDir dir("ordelin-bridge");
    const InstallEnvironment env = LinuxIn(dir.Path());
    const ManifestTarget t = TargetFor(Browser::Chromium, Scope::User, env);
    std::ostringstream out;
    ASSERT_TRUE(Install({t}, env, out));

    // The file stays as installed and the expectations change: looking at it with another program
    // path or extension id gives the same result as if the program had moved or been rebuilt.
    InstallEnvironment moved = env;
    moved.hostPath = "/usr/bin/ordelin-bridge";
    InstallEnvironment otherExtension = env;
    otherExtension.extensionId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    struct Case {
        const char* what;
        // A reference, so the environments it names have to be declared before the table and
        // outlive it, as the locals above do.
        const InstallEnvironment& env;
        const char* expected;
    };
    const Case cases[] = {
        {"program moved", moved, "points at another program (/opt/ordelin/bin/ordelin-bridge)"},
        {"other extension", otherExtension, "does not name the extension chrome-extension://aaaa"},
    };
    for (const Case& c : cases) {
        std::ostringstream s;
        EXPECT_FALSE(Status({t}, c.env, s)) << c.what;
        EXPECT_NE(s.str().find(c.expected), std::string::npos) << s.str();
    }

    // The stream is a temporary and closes at the end of this statement, so the new text is on
    // disk before Status reads it.
    std::ofstream(t.file, std::ios::trunc) << "{\"name\": \"com.other.host\", \"path\": \"/x\"}";
    std::ostringstream s, u;
    EXPECT_FALSE(Status({t}, env, s));
    EXPECT_NE(s.str().find("names another host"), std::string::npos) << s.str();
    // The file sits at our path but carries another host's name, so Uninstall reports failure and
    // leaves it in place.
    EXPECT_FALSE(Uninstall({t}, env, u));
    EXPECT_TRUE(fs::exists(t.file)) << "another program's manifest was removed";
}

TEST(HostManifest, WindowsKeysNameTheManifestFiles) {
    testsupport::TempDir dir("ordelin-bridge");
    MapRegistry registry;
    InstallEnvironment env;
    // Selects the Windows rules by a flag in the environment, not by the platform the test runs
    // on.
    env.windows = true;
    // Written here as files whose names hold backslashes: the logic is the same.
    env.hostPath = dir.Path() + "\\ordelin-bridge.exe";
    env.extensionId = EXTENSION;
    env.userDataDir = dir.Path() + "\\local";
    env.registry = &registry;

    // The key names are the same in both scopes; the scope decides which root they are stored
    // under.
    const std::map<Browser, std::string> keys = {
        {Browser::Chromium, "Software\\Chromium\\NativeMessagingHosts\\org.ordelin.bridge"},
        {Browser::Chrome, "Software\\Google\\Chrome\\NativeMessagingHosts\\org.ordelin.bridge"},
        {Browser::Edge, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\org.ordelin.bridge"},
        {Browser::Firefox, "Software\\Mozilla\\NativeMessagingHosts\\org.ordelin.bridge"},
    };
    // A user install goes into an Ordelin folder below the user's data folder, and a system
    // install goes beside the program itself.
    const std::map<Scope, std::string> folders = {{Scope::User, env.userDataDir + "\\Ordelin\\"},
                                                  {Scope::System, dir.Path() + "\\"}};
    for (Scope scope : {Scope::User, Scope::System}) {
        SCOPED_TRACE(ScopeName(scope));
        const std::vector<ManifestTarget> targets = Targets(scope, env);
        std::ostringstream out;
        ASSERT_TRUE(Install(targets, env, out)) << out.str();
        for (const ManifestTarget& t : targets) {
            EXPECT_EQ(t.registryKey, keys.at(t.browser));
            // Four browsers share two files: Chromium, Chrome and Edge use the "chromium" one and
            // Firefox has its own. What tells the first three apart is their registry keys.
            EXPECT_EQ(t.file, folders.at(scope) + "org.ordelin.bridge." +
                                  (t.browser == Browser::Firefox ? "firefox" : "chromium") +
                                  ".json");
            EXPECT_EQ(registry.DefaultValue(scope, t.registryKey), t.file);
            EXPECT_EQ(Json::parse(testsupport::ReadFile(t.file))["path"], env.hostPath);
        }
        std::ostringstream status;
        EXPECT_TRUE(Status(targets, env, status)) << status.str();

        // The shared Chromium-family manifest stays while a key names it.
        const ManifestTarget& chrome = targets[1];
        std::ostringstream one;
        EXPECT_TRUE(Uninstall({chrome}, env, one)) << one.str();
        // Chrome's key is gone, but the keys of Chromium and Edge still name the shared file, so
        // it has to stay.
        EXPECT_EQ(registry.DefaultValue(scope, chrome.registryKey), std::nullopt);
        EXPECT_TRUE(fs::exists(chrome.file)) << one.str();

        // A key without its file, and a file without its key, are reported.
        std::ostringstream broken;
        // Takes away Firefox's file and leaves its key. Chrome is already in the opposite state,
        // its key removed above and its file still there, so one report shows both kinds of
        // damage.
        fs::remove(targets[3].file);
        EXPECT_FALSE(Status(targets, env, broken));
        EXPECT_NE(
            broken.str().find("chrome (" + std::string(ScopeName(scope)) +
                              "): broken: the registry key " + chrome.registryKey + " is missing"),
            std::string::npos)
            << broken.str();
        EXPECT_NE(broken.str().find("firefox (" + std::string(ScopeName(scope)) +
                                    "): broken: the registry key names " + targets[3].file +
                                    ", which is not there"),
                  std::string::npos)
            << broken.str();

        std::ostringstream removed;
        // Starts from that half-removed state and must still succeed. The shared file goes now
        // because no key is left that names it.
        EXPECT_TRUE(Uninstall(targets, env, removed)) << removed.str();
        for (const ManifestTarget& t : targets) EXPECT_FALSE(fs::exists(t.file)) << t.file;
    }
    // Checked after both scopes, so a key left behind under either root would show.
    EXPECT_TRUE(registry.keys.empty());
}

TEST(HostManifest, WindowsManifestMayNameTheProgramBesideIt) {
    testsupport::TempDir dir("ordelin-bridge");
    MapRegistry registry;
    InstallEnvironment env;
    env.windows = true;
    env.hostPath = dir.Path() + "\\ordelin-bridge.exe";
    env.extensionId = EXTENSION;
    env.registry = &registry;
    // The system scope puts the manifest in the program's own folder, which is what gives a bare
    // file name a meaning below.
    const ManifestTarget t = TargetFor(Browser::Chromium, Scope::System, env);
    Json m = Json::parse(ManifestJson(Browser::Chromium, env));
    for (const char* path : {"ordelin-bridge.exe", "other.exe"}) {
        // A path without a folder is taken relative to the manifest. The program's own name there
        // is accepted, and "other.exe" in the same folder is reported as wrong.
        m["path"] = path;
        ASSERT_TRUE(testsupport::WriteFile(t.file, m.dump()));
        registry.SetDefaultValue(Scope::System, t.registryKey, t.file, nullptr);
        std::ostringstream s;
        EXPECT_EQ(Status({t}, env, s), std::string(path) == "ordelin-bridge.exe") << s.str();
    }
}

}  // namespace
}  // namespace ordelin::bridge
