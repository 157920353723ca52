// Which manifest each browser would use when both its places are looked at, and
// manifests for an extension other than the one the program was built for.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/host_manifest.h"
#include "tests/support/files.h"

namespace ordelin::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* OURS = "damlicefpiginnjhdekopmlgibebddjm";
// Has the same form as OURS, 32 letters from a to p, so a manifest naming it is wrong just for
// being another extension's.
constexpr const char* THEIRS = "aaaabbbbccccddddeeeeffffgggghhhh";

// The home, config and system folders all lie under root, so even system-wide installs stay inside
// the test's temporary folder. Two environments with the same root write to the same files and
// differ only in the extension they name.
InstallEnvironment LinuxIn(const std::string& root, const std::string& extensionId = OURS) {
    InstallEnvironment env;
    env.hostPath = "/usr/bin/ordelin-bridge";
    env.extensionId = extensionId;
    env.home = root + "/home";
    env.configHome = root + "/home/.config";
    env.systemRoot = root;
    return env;
}

// The one line StatusByBrowser ends a browser's part with.
std::string Verdict(const std::string& report, Browser b) {
    // Lines about a place read "name (user): ", so the prefix "name: " picks out the verdict
    // alone. The fallback text matches none of the expected verdicts, so a missing line fails the
    // test.
    std::istringstream lines(report);
    const std::string prefix = std::string(BrowserName(b)) + ": ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "(no verdict)";
}

TEST(HostManifestPlaces, EachBrowserUsesTheFirstManifestItFinds) {
    enum class Put { Nothing, Ours, OtherExtension };
    struct Case {
        const char* what;
        Put user, system;
        bool finds;
        const char* verdict;
    };
    // The user's place is looked at first and the first manifest found settles it, even a broken
    // one. That is why a wrong user manifest hides a good system one, while the reverse does no
    // harm. The verdicts are prefixes and stop before the parts that vary with the temporary
    // folder.
    const Case cases[] = {
        {"neither place", Put::Nothing, Put::Nothing, false, "does not find this program (no"},
        {"the system's only (as the package installs it)", Put::Nothing, Put::Ours, true,
         "finds this program through /"},
        {"the user's only", Put::Ours, Put::Nothing, true, "finds this program through /"},
        {"the user's wins over a wrong system one", Put::Ours, Put::OtherExtension, true,
         "finds this program through /"},
        {"a wrong user manifest hides the system's", Put::OtherExtension, Put::Ours, false,
         "does not find this program: it reads the user manifest first, which is broken: the "
         "manifest does not name the extension chrome-extension://damlicef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so manifests from the case before cannot be found.
        testsupport::TempDir dir("ordelin-places");
        const InstallEnvironment env = LinuxIn(dir.Path());
        const InstallEnvironment other = LinuxIn(dir.Path(), THEIRS);
        std::ostringstream ignored;
        for (const auto& [scope, put] :
             {std::pair{Scope::User, c.user}, {Scope::System, c.system}}) {
            if (put == Put::Nothing) continue;
            std::vector<ManifestTarget> targets;
            for (Browser b : AllBrowsers()) targets.push_back(TargetFor(b, scope, env));
            // The targets come from env in both cases; only the content differs, which puts a
            // manifest for the other extension exactly where ours would be.
            ASSERT_TRUE(Install(targets, put == Put::Ours ? env : other, ignored));
        }
        std::ostringstream report;
        // True only if every browser finds the program. With a wrong user manifest Firefox still
        // finds it, yet the result is false because the Chromium family does not.
        EXPECT_EQ(StatusByBrowser(AllBrowsers(), env, report), c.finds) << report.str();
        for (Browser b : {Browser::Chromium, Browser::Chrome, Browser::Edge}) {
            EXPECT_EQ(Verdict(report.str(), b).rfind(c.verdict, 0), 0u)
                << BrowserName(b) << ": " << report.str();
        }
        // Firefox reads allowed_extensions, which both environments fill alike.
        const bool firefoxFinds = c.user != Put::Nothing || c.system != Put::Nothing;
        EXPECT_EQ(Verdict(report.str(), Browser::Firefox).rfind("finds this program", 0) == 0,
                  firefoxFinds)
            << report.str();
        // Both places of every browser are named, the user's first.
        const std::string text = report.str();
        for (Browser b : AllBrowsers()) {
            // Searching for the name with its place and colon finds the place lines and not the
            // verdict, so the comparison below is about the order of the two places.
            const std::size_t user = text.find(std::string(BrowserName(b)) + " (user): ");
            const std::size_t system = text.find(std::string(BrowserName(b)) + " (system): ");
            EXPECT_NE(user, std::string::npos);
            EXPECT_NE(system, std::string::npos);
            EXPECT_LT(user, system);
        }
    }
}

TEST(HostManifestPlaces, ManifestsForAnotherCopyOfTheExtension) {
    testsupport::TempDir dir("ordelin-places");
    InstallEnvironment env = LinuxIn(dir.Path(), THEIRS);
    // Firefox has an id of its own, so extensionId alone would leave its manifest naming the
    // default one.
    env.firefoxId = "login@bank.example";
    const Json chromium = Json::parse(ManifestJson(Browser::Edge, env));
    // The given id replaces the built-in one instead of joining it, and the origin ends in a
    // slash.
    EXPECT_EQ(chromium["allowed_origins"],
              Json({std::string("chrome-extension://") + THEIRS + "/"}));
    const Json firefox = Json::parse(ManifestJson(Browser::Firefox, env));
    EXPECT_EQ(firefox["allowed_extensions"], Json({"login@bank.example"}));

    const ManifestTarget t = TargetFor(Browser::Firefox, Scope::User, env);
    std::ostringstream out;
    ASSERT_TRUE(Install({t}, env, out));
    std::ostringstream mine, project;
    // Status judges a manifest by the ids in the environment it is given, so the same file is
    // right here and wrong for the default environment below.
    EXPECT_TRUE(Status({t}, env, mine)) << mine.str();
    // The project's own build asks for its own id and calls this one wrong.
    EXPECT_FALSE(Status({t}, LinuxIn(dir.Path()), project));
    EXPECT_NE(project.str().find("does not name the extension bridge@ordelin.org"),
              std::string::npos)
        << project.str();
}

}  // namespace
}  // namespace ordelin::bridge
