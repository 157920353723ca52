/*
 * Writes, removes and checks the JSON manifests through which browsers find this program and learn
 * which extension may start it. TargetFor turns a browser, a scope and the environment into a
 * target: a file and, on Windows, the registry key that names it. Install, Uninstall and Status
 * work through a list of such targets, while StatusByBrowser builds the user and system targets
 * itself; both status functions judge a target by TargetState. Results go to out as text, and a
 * target that fails makes the return value false without stopping the ones after it.
 */
#include "bridge/host_manifest.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "bridge/policy_sources.h"

namespace ordelin::bridge {

namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& dir, const std::string& name, bool windows) {
    if (dir.empty()) return name;
    const char sep = windows ? '\\' : '/';
    // A forward slash also counts as an ending on Windows, so "C:/Apps/" gets no second separator.
    // An empty folder gives the bare name, not a path from the root.
    if (dir.back() == sep || dir.back() == '/') return dir + name;
    return dir + sep + name;
}

// The folder part of a Windows path ("" when it has none).
std::string Folder(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

std::string ManifestFileName() { return std::string(HOST_NAME) + ".json"; }

// Anything but Firefox counts as Chromium here, so a browser added to the enum gets the Chromium
// manifest format unless this changes.
bool IsChromiumFamily(Browser b) { return b != Browser::Firefox; }

// The folder each browser reads host manifests from on Linux.
std::string LinuxFolder(Browser b, Scope s, const InstallEnvironment& env) {
    // The system folders start with systemRoot, which may be empty and then gives plain "/etc/..."
    // paths. In the user scope Firefox hangs off the home folder, the others off configHome.
    if (s == Scope::System) {
        const std::string& r = env.systemRoot;
        switch (b) {
            case Browser::Chromium:
                return r + "/etc/chromium/native-messaging-hosts";
            case Browser::Chrome:
                return r + "/etc/opt/chrome/native-messaging-hosts";
            case Browser::Edge:
                return r + "/etc/opt/edge/native-messaging-hosts";
            case Browser::Firefox:
                return r + "/usr/lib/mozilla/native-messaging-hosts";
        }
    }
    switch (b) {
        case Browser::Chromium:
            return env.configHome + "/chromium/NativeMessagingHosts";
        case Browser::Chrome:
            return env.configHome + "/google-chrome/NativeMessagingHosts";
        case Browser::Edge:
            return env.configHome + "/microsoft-edge/NativeMessagingHosts";
        case Browser::Firefox:
            return env.home + "/.mozilla/native-messaging-hosts";
    }
    return {};
}

// The key has no root in it: the scope is passed to the registry separately, so the user and
// system targets of a browser share this text. Edge, for example, gives
// "Software\Microsoft\Edge\NativeMessagingHosts\" followed by HOST_NAME.
std::string RegistryKey(Browser b) {
    const std::string tail = std::string("\\NativeMessagingHosts\\") + HOST_NAME;
    switch (b) {
        case Browser::Chromium:
            return "Software\\Chromium" + tail;
        case Browser::Chrome:
            return "Software\\Google\\Chrome" + tail;
        case Browser::Edge:
            return "Software\\Microsoft\\Edge" + tail;
        case Browser::Firefox:
            return "Software\\Mozilla" + tail;
    }
    return {};
}

// What is wrong with the manifest in text for this program; "" when nothing.
std::string ManifestProblem(const std::string& text, const std::string& manifestFile, Browser b,
                            const InstallEnvironment& env) {
    // Parsing without exceptions turns damaged text into a discarded value, reported like any
    // other problem. The checks run in order and the first one that fails is the one named.
    const nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return "not a JSON object";
    if (m.value("name", "") != HOST_NAME) return "names another host";
    std::string path = m.value("path", "");
    // Windows also takes a path relative to the manifest's folder.
    const bool relative = env.windows && !path.empty() && path.find(':') == std::string::npos &&
                          path[0] != '\\' && path[0] != '/';
    // With the manifest at "C:\A\m.json", the path "host.exe" becomes "C:\A\host.exe". The
    // comparison is by exact text, so another spelling of the same path counts as another program.
    const std::string resolved = relative ? Join(Folder(manifestFile), path, true) : path;
    if (resolved != env.hostPath) return "points at another program (" + path + ")";
    const char* key = IsChromiumFamily(b) ? "allowed_origins" : "allowed_extensions";
    // Must stay the same text ManifestJson writes, down to the closing slash of the Chromium form;
    // otherwise a fresh install would be reported as broken.
    const std::string want =
        IsChromiumFamily(b) ? "chrome-extension://" + env.extensionId + "/" : env.firefoxId;
    const auto list = m.find(key);
    if (list == m.end() || !list->is_array()) return std::string("has no ") + key;
    // One matching entry is enough; further extensions in the list do no harm.
    for (const auto& e : *list)
        if (e.is_string() && e.get<std::string>() == want) return "";
    return "does not name the extension " + want;
}

constexpr const char* INSTALLED = "installed";
constexpr const char* NOT_INSTALLED = "not installed";

// What is at one target: INSTALLED, NOT_INSTALLED or "broken: ...".
std::string TargetState(const ManifestTarget& t, const InstallEnvironment& env) {
    const std::optional<std::string> text = ReadWholeFile(t.file);
    std::optional<std::string> key;
    // Without a registry key in the target, as on Linux or in a custom profile, key stays empty
    // and the registry checks below do not apply.
    if (!t.registryKey.empty() && env.registry != nullptr)
        key = env.registry->DefaultValue(t.scope, t.registryKey);
    // Both must be absent. Once either half is there the target counts as broken or installed,
    // which StatusByBrowser relies on to tell which manifest a browser would meet first.
    if (!text && !key) return NOT_INSTALLED;
    if (!text) return "broken: the registry key names " + *key + ", which is not there";
    if (const std::string problem = ManifestProblem(*text, t.file, t.browser, env);
        !problem.empty())
        return "broken: the manifest " + problem;
    // The manifest's own problems are reported before a missing or different key, so a target with
    // both faults names the manifest.
    if (!t.registryKey.empty() && !key)
        return "broken: the registry key " + t.registryKey + " is missing";
    // Compared as exact text with the path TargetFor builds, which is what Install stores in the
    // key.
    if (key && *key != t.file)
        return "broken: the registry key names another manifest (" + *key + ")";
    return INSTALLED;
}

// The manifest's path, and on Windows the key that names it.
std::string Place(const ManifestTarget& t) {
    return t.registryKey.empty() ? t.file : t.file + " (key " + t.registryKey + ")";
}

}  // namespace

// BrowserFromName and the shared-manifest check in Uninstall both walk this list, so a browser
// left out could not be chosen by name and its key would not keep a shared file alive.
const std::vector<Browser>& AllBrowsers() {
    static const std::vector<Browser> ALL = {Browser::Chromium, Browser::Chrome, Browser::Edge,
                                             Browser::Firefox};
    return ALL;
}

const char* BrowserName(Browser b) {
    switch (b) {
        case Browser::Chromium:
            return "chromium";
        case Browser::Chrome:
            return "chrome";
        case Browser::Edge:
            return "edge";
        case Browser::Firefox:
            return "firefox";
    }
    return "?";
}

// The match is exact and in lower case: "chrome" is found, "Chrome" gives nullopt.
std::optional<Browser> BrowserFromName(const std::string& name) {
    for (Browser b : AllBrowsers())
        if (name == BrowserName(b)) return b;
    return std::nullopt;
}

const char* ScopeName(Scope s) { return s == Scope::User ? "user" : "system"; }

ManifestTarget TargetFor(Browser browser, Scope scope, const InstallEnvironment& env,
                         const std::string& customProfile) {
    ManifestTarget t{browser, scope, {}, {}};
    // A custom profile wins over scope and platform: the file goes to NativeMessagingHosts inside
    // the profile, and the scope is only carried along for the messages.
    if (!customProfile.empty()) {
        t.file = Join(Join(customProfile, "NativeMessagingHosts", env.windows), ManifestFileName(),
                      env.windows);
    } else if (env.windows) {
        // The browsers find the file through the key. The Chromium family
        // shares one manifest; a system-wide one sits beside the program, as
        // the installer puts it.
        const std::string base =
            scope == Scope::User ? Join(env.userDataDir, "Ordelin", true) : Folder(env.hostPath);
        // Firefox needs a file of its own because its manifest lists extensions under a different
        // field; the Chromium browsers can share because theirs come out identical.
        t.file = Join(base,
                      std::string(HOST_NAME) + "." +
                          (IsChromiumFamily(browser) ? "chromium" : "firefox") + ".json",
                      true);
    } else {
        t.file = Join(LinuxFolder(browser, scope, env), ManifestFileName(), false);
    }
    // A manifest in a custom profile gets no key, so installing there leaves the browser's usual
    // registration alone.
    if (env.windows && customProfile.empty()) t.registryKey = RegistryKey(browser);
    return t;
}

std::string ManifestJson(Browser browser, const InstallEnvironment& env) {
    nlohmann::ordered_json m;
    m["name"] = HOST_NAME;
    m["description"] = "Ordelin login bridge: lets allowed login pages use a USB key token";
    m["path"] = env.hostPath;
    m["type"] = "stdio";
    // The braces around a single string make a JSON array of one element, which is the form
    // ManifestProblem asks for.
    if (IsChromiumFamily(browser))
        m["allowed_origins"] = {"chrome-extension://" + env.extensionId + "/"};
    else
        m["allowed_extensions"] = {env.firefoxId};
    return m.dump(2) + "\n";
}

bool Install(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
             std::ostream& out) {
    bool ok = true;
    for (const ManifestTarget& t : targets) {
        const std::string where =
            std::string(BrowserName(t.browser)) + " (" + ScopeName(t.scope) + "): ";
        std::error_code ec;
        // An error here is not reported by itself: if the folder is missing, opening the temporary
        // file fails and the target is reported there.
        fs::create_directories(fs::u8path(t.file).parent_path(), ec);
        // Beside the final file, so the rename below stays within one folder.
        const std::string tmp = t.file + ".tmp";
        {
            std::ofstream f(fs::u8path(tmp), std::ios::binary | std::ios::trunc);
            f << ManifestJson(t.browser, env);
            // Closed before the test, because buffered bytes may fail to reach the disk only at
            // this point.
            f.close();
            if (!f) {
                out << where << "cannot write " << t.file << "\n";
                fs::remove(fs::u8path(tmp), ec);
                ok = false;
                continue;
            }
        }
        // A browser never reads half a manifest. Where a rename cannot replace
        // a file, the old one goes first.
        fs::rename(fs::u8path(tmp), fs::u8path(t.file), ec);
        // The first rename's error is dropped if the second attempt works: each call sets ec anew,
        // so the test below sees the last rename.
        if (ec && fs::exists(fs::u8path(t.file))) {
            fs::remove(fs::u8path(t.file), ec);
            fs::rename(fs::u8path(tmp), fs::u8path(t.file), ec);
        }
        if (ec) {
            // The message comes before the cleanup, since remove overwrites ec.
            out << where << "cannot write " << t.file << ": " << ec.message() << "\n";
            fs::remove(fs::u8path(tmp), ec);
            ok = false;
            continue;
        }
        // The key is set last, so it is not pointed at a manifest that has yet to be written. If
        // setting it fails, the manifest stays in place and the target counts as failed.
        if (!t.registryKey.empty()) {
            std::string error;
            if (env.registry == nullptr ||
                !env.registry->SetDefaultValue(t.scope, t.registryKey, t.file, &error)) {
                out << where << "wrote " << t.file << " but cannot set the registry key "
                    << t.registryKey << ": " << error << "\n";
                ok = false;
                continue;
            }
            out << where << "installed " << t.file << " (key " << t.registryKey << ")\n";
        } else {
            out << where << "installed " << t.file << "\n";
        }
    }
    return ok;
}

bool Uninstall(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
               std::ostream& out) {
    bool ok = true;
    for (const ManifestTarget& t : targets) {
        const std::string where =
            std::string(BrowserName(t.browser)) + " (" + ScopeName(t.scope) + "): ";
        bool removed = false;
        if (!t.registryKey.empty() && env.registry != nullptr) {
            // Asked before the delete, because afterwards an absent key no longer tells whether
            // there was one to remove.
            const bool there = env.registry->DefaultValue(t.scope, t.registryKey).has_value();
            std::string error;
            if (!env.registry->DeleteKey(t.scope, t.registryKey, &error)) {
                out << where << "cannot remove the registry key " << t.registryKey << ": " << error
                    << "\n";
                ok = false;
            }
            removed = removed || there;
        }
        // The Chromium family shares its manifest on Windows: it stays while
        // another browser's key still names it.
        std::string sharedWith;
        // This browser's own key has been dealt with above, so only the others in the same scope
        // count. If Chromium, Chrome and Edge are removed in turn, the first two leave the file
        // and the third, finding no other key, goes on to delete it.
        if (!t.registryKey.empty() && env.registry != nullptr)
            for (Browser other : AllBrowsers())
                if (other != t.browser &&
                    env.registry->DefaultValue(t.scope, RegistryKey(other)) == t.file)
                    sharedWith = BrowserName(other);
        if (!sharedWith.empty()) {
            out << where << "removed the key; " << t.file << " stays for " << sharedWith << "\n";
            continue;
        }
        std::error_code ec;
        const std::optional<std::string> text = ReadWholeFile(t.file);
        if (text) {
            // Only our own manifest is removed; another program's of the same
            // name stays.
            const nlohmann::json m = nlohmann::json::parse(*text, nullptr, false);
            // Text that does not parse is not an object either, so it is left in place as well,
            // and the result is false because something still occupies the target.
            if (!m.is_object() || m.value("name", "") != HOST_NAME) {
                out << where << "left " << t.file << ": not this program's manifest\n";
                ok = false;
                continue;
            }
            if (!fs::remove(fs::u8path(t.file), ec) || ec) {
                out << where << "cannot remove " << t.file << ": " << ec.message() << "\n";
                ok = false;
                continue;
            }
            removed = true;
        }
        // Finding nothing to remove is not a failure: ok stays true, so running the removal twice
        // succeeds both times.
        out << where << (removed ? "removed " : "nothing installed at ") << t.file << "\n";
    }
    return ok;
}

bool Status(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
            std::ostream& out) {
    bool all = true;
    for (const ManifestTarget& t : targets) {
        const std::string state = TargetState(t, env);
        // state is a std::string, so this compares the text and not the pointers. An empty list of
        // targets gives true.
        if (state != INSTALLED) all = false;
        out << BrowserName(t.browser) << " (" << ScopeName(t.scope) << "): " << state << ": "
            << Place(t) << "\n";
    }
    return all;
}

bool StatusByBrowser(const std::vector<Browser>& browsers, const InstallEnvironment& env,
                     std::ostream& out) {
    bool all = true;
    for (Browser b : browsers) {
        std::optional<ManifestTarget> used;
        std::string usedState;
        // The order matters: user before system is the order in which the summary says the browser
        // looks.
        for (Scope scope : {Scope::User, Scope::System}) {
            const ManifestTarget t = TargetFor(b, scope, env);
            const std::string state = TargetState(t, env);
            out << BrowserName(b) << " (" << ScopeName(scope) << "): " << state << ": " << Place(t)
                << "\n";
            // The first target that is not plainly absent is taken, even a broken one. A broken
            // user manifest above a good system one therefore reports that the browser does not
            // find the program.
            if (!used && state != NOT_INSTALLED) {
                used = t;
                usedState = state;
            }
        }
        out << BrowserName(b) << ": ";
        if (!used) {
            out << "does not find this program (no manifest in either place)\n";
            all = false;
        } else if (usedState != INSTALLED) {
            out << "does not find this program: it reads the " << ScopeName(used->scope)
                << " manifest first, which is " << usedState << "\n";
            all = false;
        } else {
            // Reached only when the first manifest met is fully installed; a broken one in the
            // other scope still shows in its own line but does not change the result.
            out << "finds this program through " << Place(*used) << "\n";
        }
    }
    return all;
}

}  // namespace ordelin::bridge
