// ordelin-bridge: the native-messaging host that lets a browser extension
// drive the login control for a web page. The browser starts one for each
// page object and talks to it over standard input and output; run by hand it
// installs, removes and reports the host manifests the browsers look for.
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/conversation.h"
#include "bridge/frame_queue.h"
#include "bridge/framing.h"
#include "bridge/host_manifest.h"
#include "bridge/launch_args.h"
#include "bridge/person_prompt.h"
#include "bridge/platform.h"
#include "bridge/policy_load.h"
#include "bridge/prompt_text.h"
#include "control/method_table.h"
#include "keydev/module_loader.h"
#include "ordelin_version.h"
#include "scripting/codepage.h"
#include "scripting/hosted_control.h"
#include "scripting/script_runner.h"

namespace {

using namespace ordelin;
using namespace ordelin::bridge;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
// For a command line that cannot be accepted; EXIT_FAILED is for one that was understood but did
// not succeed.
constexpr int EXIT_USAGE = 2;

// The last sentence is left open: whoever prints this must add PolicyPlacesText() and a full stop.
const char USAGE[] =
    "ordelin-bridge: lets login pages in a browser use the Ordelin login control.\n"
    "The browser starts it through its extension; by hand:\n"
    "  ordelin-bridge install   [--browser NAME] [--user|--system] [--user-data-dir DIR]\n"
    "                           [--extension-id ID] [--firefox-id ID]\n"
    "  ordelin-bridge uninstall [--browser NAME] [--user|--system] [--user-data-dir DIR]\n"
    "  ordelin-bridge status    [--browser NAME] [--user|--system] [--user-data-dir DIR]\n"
    "                           [--extension-id ID] [--firefox-id ID]\n"
    "  ordelin-bridge --version\n"
    "NAME is chromium, chrome, edge or firefox (default: all of them); --user (the\n"
    "default) writes the manifests for this user, --system for every user. status\n"
    "looks at both places unless one is given, and says which manifest each browser\n"
    "would use. --user-data-dir: a Chromium-family browser's profile folder given\n"
    "with its own --user-data-dir, which it searches instead of its usual folder.\n"
    "--extension-id, --firefox-id: the extension the manifests allow, when it is\n"
    "another copy than the one this program was built for, which is\n"
    "  " ORDELIN_EXTENSION_ID " and " ORDELIN_FIREFOX_ID
    ".\n"
    "The pages allowed are listed by an administrator in ";

// Writes to standard error because Serve sends its reply frames on standard output, where a stray
// line of text would corrupt the framing.
void Log(const std::string& line) { std::cerr << "ordelin-bridge: " << line << std::endl; }

std::string PolicyPlacesText() {
    return IsWindowsHost()
               ? std::string(MachinePolicyValueName()) + " or %ProgramData%\\Ordelin\\bridge.json"
               : std::string("/etc/ordelin/bridge.json");
}

// Answers frames one at a time until input ends, the browser stops reading or the conversation
// ends. The callbacks below capture these locals by reference, so the order of declaration
// matters: conversation and frames come last and are destroyed first, while what they use still
// exists.
int Serve() {
    PrepareToServe();
    std::string error;
    // Both the script runner and the PIN conversion need this code page, so without it the program
    // gives up before reading any frame.
    std::optional<scripting::CodePage> codePage = scripting::CodePage::Open("GBK", &error);
    if (!codePage) {
        Log("cannot convert text: " + error);
        return EXIT_FAILED;
    }
    LoadedPolicy policy = LoadPolicy();
    for (const std::string& line : policy.log) Log(line);

    scripting::ScriptRunner script(*codePage);
    // Made on the first call an allowed page makes. The key device library is
    // found by the loader's normal search (the build's own software token sits
    // beside this program).
    std::optional<scripting::HostedControl> control;
    // Builds the control once and keeps it for the rest of the run, so later calls reach the same
    // object and its state. It is handed the message box and diagnostics of script, which is
    // declared earlier and therefore outlives it. Each callback must call this before it uses
    // control.
    auto ensureControl = [&] {
        if (!control)
            control.emplace(keydev::MakeSystemModuleLoader(), script.MessageBox(),
                            &script.Diagnostics());
    };
    // Turns a script result into what the conversation expects. Only a call that ran passes its
    // object on, moved out of r, so r.object must not be read afterwards.
    auto outcomeOf = [](scripting::Reply& r) {
        CallOutcome outcome;
        if (r.outcome == scripting::Outcome::Ran) {
            outcome.reply = std::move(r.object);
        } else {
            // A refused call is reported as the caller's mistake, every other failure as an
            // internal one. The fallback text covers a result object without an "error" entry.
            outcome.errorCode = r.outcome == scripting::Outcome::Refused ? error_code::BAD_REQUEST
                                                                         : error_code::INTERNAL;
            outcome.error = r.object.value("error", std::string("the call failed"));
        }
        return outcome;
    };
    ConversationParts parts;
    parts.call = [&](const nlohmann::json& line) {
        ensureControl();
        scripting::Reply r =
            script.RunCall(line, [&](const scripting::Call& c) { return control->Invoke(c); });
        return outcomeOf(r);
    };
    // Signs in with a PIN that arrives in the conversation's encoding and has to be converted for
    // the control. The conversion comes first, so a PIN that cannot be converted never causes the
    // control to be created.
    parts.siteAnswer = [&](const std::string& origin, const std::string& challenge,
                           const std::string& pin) {
        std::string ansiPin, why;
        if (!codePage->ToAnsi(pin, &ansiPin, &why)) {
            // The buffer is wiped here too, in case the failed conversion left part of the PIN in
            // it.
            Wipe(ansiPin);
            CallOutcome refused;
            refused.errorCode = error_code::BAD_REQUEST;
            refused.error = "the PIN is not text the control's code page can hold";
            return refused;
        }
        ensureControl();
        scripting::Reply r = script.RunOperation(SITE_ANSWER_CALL, [&] {
            return Value(control->SiteAnswer(origin, challenge, ansiPin));
        });
        // The operation reads ansiPin by reference, so it can be wiped only after RunOperation has
        // returned.
        Wipe(ansiPin);
        return outcomeOf(r);
    };
    PromptSettings promptSettings;
    promptSettings.pinentryProgram = policy.pinentry;
    // Shared with the input thread, which aborts an open dialog when the
    // browser goes away.
    std::shared_ptr<IPersonPrompt> prompt = MakeSystemPersonPrompt(promptSettings);
    // A plain pointer without ownership; the shared pointer above keeps the prompt alive for as
    // long as conversation exists.
    parts.prompt = prompt.get();
    parts.log = Log;
    // policy.policy and parts are moved from here, so neither may be used below this line.
    Conversation conversation(ORDELIN_VERSION, std::move(policy.policy), std::move(parts));

    // The abort callback holds its own copy of the shared pointer, so the prompt stays valid for
    // the input thread whatever this function does with its own.
    FrameQueue frames(ReadStandardInput, [prompt] { prompt->Abort(); });
    while (std::optional<Frame> frame = frames.Next()) {
        std::string reply;
        // An oversized request still gets a reply, and the loop goes on to the next frame.
        if (frame->read.status == FrameStatus::TooLarge) {
            Log("refused a request of " + std::to_string(frame->read.declaredSize) + " bytes");
            reply = conversation.TooLarge(frame->read.declaredSize);
        } else {
            reply = conversation.Handle(frame->body);
        }
        // The reply is written before Ended() is looked at, so a page that is turned away still
        // receives its answer.
        if (!WriteFrame(std::cout, reply)) {
            Log("the browser closed the channel");
            return EXIT_FAILED;
        }
        // A page the policy refuses keeps no program running.
        if (conversation.Ended()) return EXIT_OK;
    }
    return EXIT_OK;
}

// What the command line asked for, with the defaults filled in. scopeGiven tells an explicit
// --user from the default, which status needs to choose between one place and both. An empty
// userDataDir means that no profile folder was given.
struct InstallOptions {
    std::vector<Browser> browsers;
    Scope scope = Scope::User;
    bool scopeGiven = false;
    std::string userDataDir;
    std::string extensionId = ORDELIN_EXTENSION_ID;
    std::string firefoxId = ORDELIN_FIREFOX_ID;
};

// A Chromium extension ID: 32 letters a to p (hex digits written as letters).
bool IsChromiumExtensionId(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (c < 'a' || c > 'p') return false;
    return true;
}

// A Firefox extension ID: an email-like name or a {GUID}; nothing that could
// break out of the JSON or a shell.
bool IsFirefoxExtensionId(const std::string& id) {
    if (id.empty() || id.size() > 255) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
              c == '@' || c == '{' || c == '}'))
            return false;
    return true;
}

// Reads the options from left to right and gives nullopt at the first one it cannot accept, after
// printing the reason. Callers therefore add no message of their own.
std::optional<InstallOptions> ParseInstallOptions(const std::string& command,
                                                  const std::vector<std::string>& args) {
    InstallOptions o;
    bool& scopeGiven = o.scopeGiven;
    // With uninstall the two id options match no branch and are reported as unexpected.
    const bool takesIds = command != "uninstall";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value, so "install --browser" ends in the final branch as
        // unexpected '--browser'.
        const bool hasValue = i + 1 < args.size();
        if (a == "--browser" && hasValue) {
            // ++i steps over the value so that the loop does not read it as an option; a still
            // refers to the option's name.
            const std::optional<Browser> b = BrowserFromName(args[++i]);
            if (!b) {
                std::cerr << "ordelin-bridge: unknown browser '" << args[i]
                          << "' (chromium, chrome, edge or firefox)\n";
                return std::nullopt;
            }
            // Repeating --browser adds to the list, in the order given.
            o.browsers.push_back(*b);
        } else if ((a == "--user" || a == "--system") && !scopeGiven) {
            // Scope can be set once: in "--user --system" the second word is reported as
            // unexpected.
            o.scope = a == "--user" ? Scope::User : Scope::System;
            scopeGiven = true;
        } else if (a == "--user-data-dir" && hasValue) {
            o.userDataDir = args[++i];
        } else if (a == "--extension-id" && hasValue && takesIds) {
            o.extensionId = args[++i];
            if (!IsChromiumExtensionId(o.extensionId)) {
                std::cerr << "ordelin-bridge: '" << o.extensionId
                          << "' is not a Chromium extension ID (32 letters a to p)\n";
                return std::nullopt;
            }
        } else if (a == "--firefox-id" && hasValue && takesIds) {
            o.firefoxId = args[++i];
            if (!IsFirefoxExtensionId(o.firefoxId)) {
                std::cerr << "ordelin-bridge: '" << o.firefoxId
                          << "' is not a Firefox extension ID\n";
                return std::nullopt;
            }
        } else {
            std::cerr << "ordelin-bridge: unexpected '" << a << "'\n";
            return std::nullopt;
        }
    }
    // Checked after the loop because --system and --browser may come before or after
    // --user-data-dir.
    if (!o.userDataDir.empty()) {
        if (o.scope == Scope::System) {
            std::cerr
                << "ordelin-bridge: --user-data-dir is a user's profile; leave out --system\n";
            return std::nullopt;
        }
        // Must come before the all-browsers default below; a custom profile with no browser named
        // means Chromium alone.
        if (o.browsers.empty()) o.browsers.push_back(Browser::Chromium);
        for (Browser b : o.browsers)
            if (b == Browser::Firefox) {
                std::cerr << "ordelin-bridge: --user-data-dir is for Chromium-family browsers; "
                             "Firefox reads its manifests from one folder per user\n";
                return std::nullopt;
            }
    }
    if (o.browsers.empty()) o.browsers = AllBrowsers();
    return o;
}

// Collects the paths and ids that the manifest functions work from. systemRoot keeps its empty
// default, so the real system folders are meant. The registry pointer is only borrowed, and the
// caller must keep it alive as long as the result is used.
InstallEnvironment ThisMachine(IRegistry* registry, const InstallOptions& o) {
    InstallEnvironment env;
    env.windows = IsWindowsHost();
    env.hostPath = ExecutablePath();
    env.extensionId = o.extensionId;
    env.firefoxId = o.firefoxId;
    env.home = Environment("HOME").value_or("");
    const std::string xdg = Environment("XDG_CONFIG_HOME").value_or("");
    // A relative XDG_CONFIG_HOME is ignored: with HOME=/home/u, the value "conf" gives
    // /home/u/.config. With HOME unset too, this becomes "/.config", which is why Manage checks
    // home before it builds user targets.
    env.configHome = !xdg.empty() && xdg.front() == '/' ? xdg : env.home + "/.config";
    env.userDataDir = Environment("LOCALAPPDATA").value_or("");
    env.machineDataDir = Environment("ProgramData").value_or("");
    env.registry = registry;
    return env;
}

// Runs install, uninstall or status and turns the result into an exit code. Everything that can be
// rejected up front is checked before the first target is touched.
int Manage(const std::string& command, const std::vector<std::string>& args) {
    const std::optional<InstallOptions> o = ParseInstallOptions(command, args);
    if (!o) return EXIT_USAGE;
    std::unique_ptr<IRegistry> registry = MakeSystemRegistry();
    const InstallEnvironment env = ThisMachine(registry.get(), *o);
    // The manifests name this path, so an empty one would leave a browser with nothing to start.
    if (env.hostPath.empty()) {
        std::cerr << "ordelin-bridge: cannot tell where this program is\n";
        return EXIT_FAILED;
    }
    // status with neither place given looks at both, as the browsers do.
    const bool bothPlaces = command == "status" && !o->scopeGiven && o->userDataDir.empty();
    // HOME matters only for the usual per-user folders outside Windows. A system scope or a custom
    // profile does without it, and status over both places goes ahead regardless.
    if (!env.windows && o->scope == Scope::User && o->userDataDir.empty() && env.home.empty() &&
        !bothPlaces) {
        std::cerr << "ordelin-bridge: HOME is not set; give --system or --user-data-dir\n";
        return EXIT_FAILED;
    }
    if (bothPlaces) {
        const bool found = StatusByBrowser(o->browsers, env, std::cout);
        PrintPolicyStatus(std::cout);
        // The exit code reflects the manifests alone; the policy report printed above does not
        // change it.
        return found ? EXIT_OK : EXIT_FAILED;
    }
    std::vector<ManifestTarget> targets;
    // One target per browser, all with the same scope and profile folder.
    for (Browser b : o->browsers) targets.push_back(TargetFor(b, o->scope, env, o->userDataDir));
    bool ok = false;
    if (command == "install") {
        ok = Install(targets, env, std::cout);
        // The hint about allowing pages appears only when every target succeeded.
        if (ok) PrintWhereToAllowPages(std::cout);
    } else if (command == "uninstall") {
        ok = Uninstall(targets, env, std::cout);
    } else {
        ok = Status(targets, env, std::cout);
        PrintPolicyStatus(std::cout);
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Empty when there are no arguments, which FirstNonBrowserArgument accepts as a start by a
    // browser, so a bare run ends up in Serve.
    const std::string first = args.empty() ? std::string() : args.front();
    // The typed commands are matched before the browser patterns, and Manage receives only what
    // follows the command word.
    if (first == "install" || first == "uninstall" || first == "status")
        return Manage(first, std::vector<std::string>(args.begin() + 1, args.end()));
    if (first == "--version") {
        std::cout << "ordelin-bridge " ORDELIN_VERSION "\n";
        return EXIT_OK;
    }
    if (first == "--help" || first == "-h") {
        std::cout << USAGE << PolicyPlacesText() << ".\n";
        return EXIT_OK;
    }
    // Started by a browser: Chromium passes the calling extension's origin
    // (and on Windows a window handle), Firefox the manifest's path and the
    // extension's id. Which extension may start us is the manifest's business;
    // anything else is a command typed wrong, which must not sit waiting for
    // frames on the terminal.
    if (const std::optional<std::string> bad = FirstNonBrowserArgument(args)) {
        // When the first argument is itself the misfit it is called unknown. Otherwise it fitted
        // and a later one did not: an origin followed by "foo" gives "unexpected 'foo' after" that
        // origin.
        if (*bad == first)
            std::cerr << "ordelin-bridge: unknown "
                      << (!first.empty() && first[0] == '-' ? "option" : "command") << " '" << first
                      << "'\n";
        else
            std::cerr << "ordelin-bridge: unexpected '" << *bad << "' after '" << first << "'\n";
        std::cerr << USAGE << PolicyPlacesText() << ".\n";
        return EXIT_USAGE;
    }
    return Serve();
}
