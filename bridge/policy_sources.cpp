/*
 * Turns policy texts into the one policy in force, and works out where such texts may be kept.
 * CombinePolicies goes over its sources in passes: it first learns whether a machine policy exists
 * and whether an override is named, then merges the machine sources, then the others if they are
 * let in. Each source leaves at least one log line, whether it was read or skipped, and
 * PrintPolicy shows that log above the allowed origins.
 */
#include "bridge/policy_sources.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordelin::bridge {

namespace {

bool Blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// What one source adds, logged; nullopt when nothing.
std::optional<ParsedPolicy> ReadSource(const PolicySource& s, std::vector<std::string>* log) {
    if (!s.content) {
        log->push_back("policy " + s.name + ": not there");
        return std::nullopt;
    }
    // Blank text is caught before parsing, so an empty file gets its own message instead of a
    // parse error.
    if (Blank(*s.content)) {
        log->push_back("policy " + s.name + ": empty, allows nothing");
        return std::nullopt;
    }
    std::string why;
    std::optional<ParsedPolicy> p = OriginPolicy::Parse(*s.content, &why);
    if (!p) {
        log->push_back("policy " + s.name + ": ignored, allows nothing: " + why);
        return std::nullopt;
    }
    log->push_back("policy " + s.name + ": " + std::to_string(p->policy.Patterns().size()) +
                   " allowed origin(s)");
    for (const std::string& d : p->dropped) log->push_back("policy " + s.name + ": dropped " + d);
    return p;
}

// Each entry of ConsentNames whose bit is set in rules.confirm adds its name, separated by commas;
// when none is set the text ends in "asks before: nothing".
std::string RulesText(const OriginRules& rules) {
    std::string text = rules.pin == PinSource::Dialog ? "PIN in the dialog only"
                                                      : "PIN from the page or the dialog";
    std::string confirm;
    for (const ConsentName& n : ConsentNames())
        if ((rules.confirm & n.action) != 0)
            confirm += (confirm.empty() ? "" : ", ") + std::string(n.name);
    return text + "; asks before: " + (confirm.empty() ? std::string("nothing") : confirm);
}

}  // namespace

// Example: a machine file holding only spaces sets machinePolicy but not allowUserPolicy, so a
// user file beside it is logged as not read and the result allows no origin.
LoadedPolicy CombinePolicies(const std::vector<PolicySource>& sources) {
    LoadedPolicy loaded;
    for (const PolicySource& s : sources)
        if (s.owner == PolicyOwner::Machine) {
            if (!loaded.hint.empty()) loaded.hint += " or ";
            loaded.hint += s.name;
            // Presence is judged by content, before any parsing, so a broken machine policy still
            // shuts user policies out instead of counting as absent.
            loaded.machinePolicy = loaded.machinePolicy || s.content.has_value();
        }
    bool overridden = false;
    // The name alone decides: an override file that cannot be read still keeps the user's file out
    // when there is no machine policy.
    for (const PolicySource& s : sources)
        overridden = overridden || (s.owner == PolicyOwner::Override && !s.name.empty());

    auto add = [&](ParsedPolicy& p) {
        loaded.policy.Merge(p.policy);
        // The first merged source to name a dialog program keeps that choice; later ones cannot
        // change it.
        if (loaded.pinentry.empty()) loaded.pinentry = p.pinentry;
    };
    // The machine sources must all be read before the next loop starts, since any one of them can
    // turn on allowUserPolicy for it.
    for (const PolicySource& s : sources) {
        if (s.owner != PolicyOwner::Machine) continue;
        std::optional<ParsedPolicy> p = ReadSource(s, &loaded.log);
        if (!p) continue;
        loaded.allowUserPolicy = loaded.allowUserPolicy || p->allowUserPolicy;
        add(*p);
    }
    for (const PolicySource& s : sources) {
        if (s.owner == PolicyOwner::Machine) continue;
        if (loaded.machinePolicy && !loaded.allowUserPolicy) {
            loaded.log.push_back("policy " + s.name +
                                 ": not read: the machine's policy does not allow user policies");
            continue;
        }
        // This holds only without a machine policy. Where one exists and admits user policies, the
        // user's file and the override file are both read.
        if (!loaded.machinePolicy && overridden && s.owner == PolicyOwner::User) {
            loaded.log.push_back("policy " + s.name + ": not read: " + POLICY_OVERRIDE_VARIABLE +
                                 " names the policy");
            continue;
        }
        std::optional<ParsedPolicy> p = ReadSource(s, &loaded.log);
        if (!p) continue;
        if (loaded.machinePolicy) p->pinentry.clear();  // the administrator's choice holds
        add(*p);
    }
    // No machine source was given, so messages name whatever sources there were.
    if (loaded.hint.empty())
        for (const PolicySource& s : sources)
            loaded.hint += (loaded.hint.empty() ? "" : " or ") + s.name;
    if (loaded.policy.Patterns().empty())
        loaded.log.push_back(
            "no web origin may use the token: list them as {\"allowed_origins\": "
            "[...]} in " +
            (loaded.hint.empty() ? std::string("a policy file") : loaded.hint));
    return loaded;
}

void PrintPolicy(const LoadedPolicy& loaded, std::ostream& out) {
    out << "Origin policy:\n";
    for (const std::string& line : loaded.log) out << "  " << line << "\n";
    for (const OriginPattern& p : loaded.policy.Patterns())
        out << "  allowed: " << p.text << " (" << RulesText(p.rules) << ")\n";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    // The path is taken as UTF-8 whatever the system's code page, and binary mode keeps line ends
    // as they are stored.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Files are listed in the order machine, user, override. Example: off Windows, with xdgConfigHome
// "cfg" and home "/h", the relative folder is passed over and the user's file is
// "/h/.config/ordelin/bridge.json".
PolicyPlaces PolicyPlacesFor(bool windows, const std::optional<std::string>& overrideFile,
                             const std::optional<std::string>& home,
                             const std::optional<std::string>& xdgConfigHome,
                             const std::optional<std::string>& programData,
                             const std::optional<std::string>& appData) {
    PolicyPlaces places;
    if (windows) {
        places.machineRegistryValue = true;
        // An unset or empty variable drops its entry; a path built from an empty one would start
        // at the root of the current drive.
        if (programData && !programData->empty())
            places.files.push_back({*programData + "\\Ordelin\\bridge.json", PolicyOwner::Machine});
        if (appData && !appData->empty())
            places.files.push_back({*appData + "\\Ordelin\\bridge.json", PolicyOwner::User});
    } else {
        places.files.push_back({"/etc/ordelin/bridge.json", PolicyOwner::Machine});
        // The user's file, as the XDG base directories place it; only absolute
        // folders count there.
        if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/')
            places.files.push_back({*xdgConfigHome + "/ordelin/bridge.json", PolicyOwner::User});
        else if (home && !home->empty())
            places.files.push_back({*home + "/.config/ordelin/bridge.json", PolicyOwner::User});
    }
    if (overrideFile && !overrideFile->empty())
        places.files.push_back({*overrideFile, PolicyOwner::Override});
    return places;
}

}  // namespace ordelin::bridge
