#include "bridge/policy_sources.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordelin::bridge {

LoadedPolicy CombinePolicies(const std::vector<PolicySource>& sources) {
    LoadedPolicy loaded;
    for (const PolicySource& s : sources) {
        if (!loaded.hint.empty()) loaded.hint += " or ";
        loaded.hint += s.name;
        if (!s.content) {
            loaded.log.push_back("policy " + s.name + ": not there");
            continue;
        }
        if (s.content->find_first_not_of(" \t\r\n") == std::string::npos) {
            loaded.log.push_back("policy " + s.name + ": empty, allows nothing");
            continue;
        }
        std::string why;
        std::optional<OriginPolicy> p = OriginPolicy::Parse(*s.content, &why);
        if (!p) {
            loaded.log.push_back("policy " + s.name + ": ignored, allows nothing: " + why);
            continue;
        }
        loaded.log.push_back("policy " + s.name + ": " + std::to_string(p->Patterns().size()) +
                             " allowed origin(s)");
        loaded.policy.Merge(*p);
    }
    if (loaded.policy.Patterns().empty())
        loaded.log.push_back(
            "no web origin may use the token: list them as {\"allowed_origins\": "
            "[...]} in " +
            (loaded.hint.empty() ? std::string("a policy file") : loaded.hint));
    return loaded;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

PolicyPlaces PolicyPlacesFor(bool windows, const std::optional<std::string>& overrideFile,
                             const std::optional<std::string>& home,
                             const std::optional<std::string>& xdgConfigHome,
                             const std::optional<std::string>& programData,
                             const std::optional<std::string>& appData) {
    PolicyPlaces places;
    if (overrideFile && !overrideFile->empty()) {
        places.files.push_back(*overrideFile);
        return places;
    }
    if (windows) {
        places.machineRegistryValue = true;
        if (programData && !programData->empty())
            places.files.push_back(*programData + "\\Ordelin\\bridge.json");
        if (appData && !appData->empty())
            places.files.push_back(*appData + "\\Ordelin\\bridge.json");
        return places;
    }
    places.files.push_back("/etc/ordelin/bridge.json");
    // The user's file, as the XDG base directories place it; only absolute
    // folders count there.
    if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/')
        places.files.push_back(*xdgConfigHome + "/ordelin/bridge.json");
    else if (home && !home->empty())
        places.files.push_back(*home + "/.config/ordelin/bridge.json");
    return places;
}

}  // namespace ordelin::bridge
