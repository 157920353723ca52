/*
 * Gathers this machine's policy sources, has them combined and prints the outcome. The places come
 * from the platform and the environment; each is read and handed to CombinePolicies, which settles
 * which ones count. Nothing is cached here: both print functions load the policy afresh, so they
 * report what the sources hold at that moment.
 */
#include "bridge/policy_load.h"

#include <vector>

#include "bridge/platform.h"

namespace ordelin::bridge {

namespace {

PolicyPlaces ThisMachinesPlaces() {
    return PolicyPlacesFor(IsWindowsHost(), Environment(POLICY_OVERRIDE_VARIABLE),
                           Environment("HOME"), Environment("XDG_CONFIG_HOME"),
                           Environment("ProgramData"), Environment("APPDATA"));
}

}  // namespace

LoadedPolicy LoadPolicy() {
    const PolicyPlaces places = ThisMachinesPlaces();
    std::vector<PolicySource> sources;
    // The registry value goes in ahead of the files because order matters later: the first machine
    // source to name a dialog program wins, and the hint lists sources in this order.
    if (places.machineRegistryValue)
        sources.push_back({MachinePolicyValueName(), MachinePolicyValue(), PolicyOwner::Machine});
    // A missing file still becomes a source, with no content, so the log can say it was not there
    // and the hint can name it.
    for (const PolicyPlace& f : places.files)
        sources.push_back({f.path, ReadWholeFile(f.path), f.owner});
    return CombinePolicies(sources);
}

void PrintPolicyStatus(std::ostream& out) {
    const LoadedPolicy loaded = LoadPolicy();
    PrintPolicy(loaded, out);
    out << "  dialog: " << DialogText(loaded.pinentry) << "\n";
}

void PrintWhereToAllowPages(std::ostream& out) {
    const LoadedPolicy loaded = LoadPolicy();
    const PolicyPlaces places = ThisMachinesPlaces();
    std::string machineFile, userFile;
    for (const PolicyPlace& f : places.files) {
        if (f.owner == PolicyOwner::Machine && machineFile.empty()) machineFile = f.path;
        if (f.owner == PolicyOwner::User && userFile.empty()) userFile = f.path;
    }
    const bool administrator = IsAdministrator();
    // With no user file to point at, even an ordinary user is told of the machine's places.
    if (administrator || userFile.empty()) {
        out << "Pages may use the token once their origins are listed in "
            << (IsWindowsHost() ? std::string(MachinePolicyValueName()) + " or " + machineFile
                                : machineFile)
            << "\n";
    } else if (loaded.machinePolicy && !loaded.allowUserPolicy) {
        out << "Pages may use the token once the administrator lists their origins in "
            << loaded.hint << " (it does not let users add their own)\n";
    } else {
        out << "Pages may use the token once their origins are listed in " << userFile
            << " (for this user)";
        if (!loaded.machinePolicy)
            out << "; a machine policy in " << loaded.hint
                << " would take over unless it says \"allow_user_policy\": true";
        out << "\n";
    }
}

}  // namespace ordelin::bridge
