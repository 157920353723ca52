// The host manifests that tell each browser where this program is: one JSON
// file per browser (Chromium-family and Firefox manifests differ and one file
// cannot serve both), in the folder that browser reads, and on Windows a
// registry key whose default value is that file's path.
#ifndef ORDELIN_BRIDGE_HOST_MANIFEST_H
#define ORDELIN_BRIDGE_HOST_MANIFEST_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ordelin::bridge {

// The name the extension connects to; also the manifest's file name.
constexpr const char* HOST_NAME = "org.ordelin.bridge";
// The project's own Firefox extension's id (browser_specific_settings.gecko.id);
// a build or `install --firefox-id` may name another.
constexpr const char* FIREFOX_EXTENSION_ID = "bridge@ordelin.org";

enum class Browser { Chromium, Chrome, Edge, Firefox };
enum class Scope { User, System };

const std::vector<Browser>& AllBrowsers();
const char* BrowserName(Browser b);
std::optional<Browser> BrowserFromName(const std::string& name);
const char* ScopeName(Scope s);

// A registry's default values under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE.
class IRegistry {
public:
    virtual ~IRegistry() = default;
    // False, with the reason in *error, when the key cannot be written.
    virtual bool SetDefaultValue(Scope root, const std::string& key, const std::string& value,
                                 std::string* error) = 0;
    // nullopt when the key or its default value is not there.
    virtual std::optional<std::string> DefaultValue(Scope root, const std::string& key) = 0;
    // True when the key is gone afterwards (also when it never was there).
    virtual bool DeleteKey(Scope root, const std::string& key, std::string* error) = 0;
};

// Where things are on this machine.
struct InstallEnvironment {
    bool windows = false;
    std::string hostPath;     // this program's absolute path, named in the manifests
    std::string extensionId;  // the Chromium extension's 32-letter id
    std::string firefoxId = FIREFOX_EXTENSION_ID;  // the Firefox extension's id
    std::string home;                              // Linux: $HOME
    std::string configHome;                        // Linux: $XDG_CONFIG_HOME or $HOME/.config
    std::string systemRoot;         // Linux: prefix of /etc and /usr ("" in use; a folder in tests)
    std::string userDataDir;        // Windows: %LOCALAPPDATA%
    std::string machineDataDir;     // Windows: %ProgramData%
    IRegistry* registry = nullptr;  // Windows only
};

// One place a manifest goes.
struct ManifestTarget {
    Browser browser;
    Scope scope;
    std::string file;         // the manifest's path
    std::string registryKey;  // Windows: the key naming it ("" elsewhere)
};

// Where the manifest of one browser goes. customProfile: a Chromium-family
// --user-data-dir, which the browser searches instead of its usual folder.
ManifestTarget TargetFor(Browser browser, Scope scope, const InstallEnvironment& env,
                         const std::string& customProfile = "");

// The manifest's JSON for one browser.
std::string ManifestJson(Browser browser, const InstallEnvironment& env);

// Each step writes one line per target to out. False when any target failed
// (the reasons are on out too).
bool Install(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
             std::ostream& out);
bool Uninstall(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
               std::ostream& out);
// What is installed at each target: "installed", "not installed", or what is
// wrong with what is there. True when every target holds our manifest.
bool Status(const std::vector<ManifestTarget>& targets, const InstallEnvironment& env,
            std::ostream& out);

// Each browser's places in the order it searches them (the user's, then the
// system's): one line per place, then which manifest that browser would use and
// whether it finds this program through it. True when every browser does.
bool StatusByBrowser(const std::vector<Browser>& browsers, const InstallEnvironment& env,
                     std::ostream& out);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_HOST_MANIFEST_H
