/*
 * Turns the JSON of an allow-list into origin patterns and works out which rules hold for a given
 * origin string. Parse takes the entries through ParseEntry, ParseRules and ParseOriginPattern
 * down to ParseOrigin, and RulesFor sends the caller's origin through the same ParseOrigin, so
 * both sides reach one normal form and plain comparison is enough. Failures come back as false or
 * nullopt with a reason in *why, which must point at a string.
 */
#include "bridge/origin_policy.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ordelin::bridge {

namespace {

constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_HOST = 253;

bool IsDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at the dots and keeps empty parts for CheckHost to refuse: "a..b" gives "a", "", "b".
// Even an empty host gives one label, so callers may use back() on the result.
std::vector<std::string> Labels(const std::string& host) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string::npos) return labels;
        start = dot + 1;
    }
}

// A dotted IPv4 address as browsers write it: four decimal numbers 0..255
// without leading zeros.
bool IsIpv4(const std::vector<std::string>& labels) {
    if (labels.size() != 4) return false;
    // The length is tested before std::stoi, so a long run of digits cannot make it throw. "0"
    // passes, "01" fails for its leading zero and "256" for its value.
    for (const std::string& l : labels)
        if (!IsDigits(l) || l.size() > 3 || (l.size() > 1 && l[0] == '0') || std::stoi(l) > 255)
            return false;
    return true;
}

bool CheckHost(const std::string& host, std::string* why) {
    if (host.empty()) {
        *why = "the host is empty";
        return false;
    }
    if (host.front() == '[') {
        *why = "IPv6 addresses are not supported";
        return false;
    }
    if (host.size() > MAX_HOST) {
        *why = "the host is longer than 253 characters";
        return false;
    }
    for (char c : host) {
        if (c >= 'A' && c <= 'Z') {
            *why = "the host has upper-case letters (browsers write hosts in lower case)";
            return false;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            *why =
                "the host may hold only a-z, 0-9, '-' and '.' (non-ASCII names in their xn-- form)";
            return false;
        }
    }
    const std::vector<std::string> labels = Labels(host);
    for (const std::string& l : labels) {
        // Has to come before front() and back() below, which need a character. A lone "." ends
        // here too, because ParseOrigin does not strip it and Labels makes two empty labels of it.
        if (l.empty()) {
            *why = "the host has an empty label";
            return false;
        }
        if (l.size() > MAX_LABEL || l.front() == '-' || l.back() == '-') {
            *why = "the host label '" + l + "' is not a valid DNS label";
            return false;
        }
    }
    // A browser turns an all-numeric last label into an IPv4 address of its
    // own form; only that form can arrive.
    if (IsDigits(labels.back()) && !IsIpv4(labels)) {
        *why = "a numeric host must be a dotted IPv4 address such as 127.0.0.1";
        return false;
    }
    return true;
}

unsigned DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::optional<Origin> ParseOrigin(const std::string& text, std::string* why) {
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos) {
        *why = text == "null" ? "an opaque origin (\"null\") is never allowed"
                              : "not an origin of the form scheme://host[:port]";
        return std::nullopt;
    }
    Origin o;
    o.scheme = text.substr(0, sep);
    if (o.scheme != "https" && o.scheme != "http") {
        *why = "the scheme must be https (or http for localhost), in lower case";
        return std::nullopt;
    }
    std::string rest = text.substr(sep + 3);
    if (rest.find('@') != std::string::npos) {
        *why = "an origin has no user name or password";
        return std::nullopt;
    }
    if (rest.find_first_of("/?#\\") != std::string::npos) {
        *why =
            "an origin ends after the host and port: no path, not even '/', no query or fragment";
        return std::nullopt;
    }
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.front() != '[') {
        const std::string port = rest.substr(colon + 1);
        // The order matters: IsDigits rules out an empty port before port[0] is read, and the
        // limit of five digits keeps std::stoul in range. "0" falls to the leading-zero test,
        // which leaves 0 free to mean that no port was written; "65536" fails on its value.
        if (!IsDigits(port) || port.size() > 5 || port[0] == '0' || std::stoul(port) > 65535) {
            *why = "the port must be a number from 1 to 65535 without leading zeros";
            return std::nullopt;
        }
        o.port = static_cast<unsigned>(std::stoul(port));
        if (o.port == DefaultPort(o.scheme)) {
            *why = "the default port " + port + " of " + o.scheme +
                   " is not written in an origin; leave it out";
            return std::nullopt;
        }
        rest.resize(colon);
    }
    // "bank.example." names the same host as "bank.example".
    if (rest.size() > 1 && rest.back() == '.') rest.pop_back();
    // At most one dot has been dropped, so "bank.example.." still ends in a dot and is refused
    // here for an empty label.
    if (!CheckHost(rest, why)) return std::nullopt;
    o.host = rest;
    return o;
}

const std::vector<ConsentName>& ConsentNames() {
    static const std::vector<ConsentName> NAMES = {
        {ConsentEnrol, "enrol"},
        {ConsentChangePin, "change_pin"},
        {ConsentSaveData, "save_data"},
        {ConsentMachineId, "machine_id"},
    };
    return NAMES;
}

// Gives the same result whichever side comes first, so the order of the entries RulesFor combines
// does not matter. Confirm sets of enrol (1) and machine_id (8) combine to 9.
OriginRules OriginRules::StricterWith(const OriginRules& other) const {
    OriginRules r;
    r.pin = pin == PinSource::Dialog || other.pin == PinSource::Dialog ? PinSource::Dialog
                                                                       : PinSource::Page;
    r.confirm = confirm | other.confirm;
    return r;
}

std::optional<OriginPattern> ParseOriginPattern(const std::string& text, std::string* why) {
    static const std::string WILDCARD_PREFIX = "https://*.";
    OriginPattern p;
    p.text = text;
    std::string exact = text;
    if (text.compare(0, WILDCARD_PREFIX.size(), WILDCARD_PREFIX) == 0) {
        p.subdomains = true;
        exact = "https://" + text.substr(WILDCARD_PREFIX.size());
    }
    if (exact.find('*') != std::string::npos) {
        *why = "a wildcard is allowed only as \"https://*.\" followed by a domain";
        return std::nullopt;
    }
    std::optional<Origin> o = ParseOrigin(exact, why);
    if (!o) return std::nullopt;
    if (o->scheme == "http") {
        if (o->host != "localhost" && o->host != "127.0.0.1") {
            *why = "http is allowed only for localhost and 127.0.0.1; use https";
            return std::nullopt;
        }
        // Port 80 of the machine is anybody's who gets there first.
        if (o->port == 0) {
            *why = "http://" + o->host + " needs a port, such as http://" + o->host + ":8080";
            return std::nullopt;
        }
    }
    if (p.subdomains) {
        const std::vector<std::string> labels = Labels(o->host);
        if (labels.size() < 2 || IsIpv4(labels)) {
            *why = "a wildcard needs a domain of at least two labels, such as *.example.com";
            return std::nullopt;
        }
        // An unknown answer refuses the entry just as a public suffix does; a definite false is
        // needed to let the wildcard through. ParseOrigin has already brought the host into the
        // form IsPublicSuffix needs.
        const std::optional<bool> publicSuffix = IsPublicSuffix(o->host);
        if (!publicSuffix) {
            *why =
                "wildcards need the Public Suffix List, which this system does not have; "
                "list each origin";
            return std::nullopt;
        }
        if (*publicSuffix) {
            *why = "\"" + o->host +
                   "\" is a public suffix (anyone may register a name under it); a wildcard "
                   "must be over a domain of your own";
            return std::nullopt;
        }
    }
    p.origin = *o;
    return p;
}

namespace {

// The rules an object entry sets; false with the reason for a bad one.
bool ParseRules(const nlohmann::json& entry, OriginRules* rules, std::string* why) {
    // A key that is absent leaves the caller's default in *rules. On failure *rules may be partly
    // changed, and ParseEntry discards it.
    for (const auto& item : entry.items()) {
        const std::string& key = item.key();
        const nlohmann::json& value = item.value();
        if (key == "origin") continue;
        if (key == "pin") {
            if (value == "page") {
                rules->pin = PinSource::Page;
            } else if (value == "dialog") {
                rules->pin = PinSource::Dialog;
            } else {
                *why = "\"pin\" must be \"page\" or \"dialog\"";
                return false;
            }
        } else if (key == "confirm") {
            if (!value.is_array()) {
                *why = "\"confirm\" must be an array of actions";
                return false;
            }
            // A written array replaces the default instead of adding to it: [] asks for no
            // consent, and ["save_data"] gives 4 where the default is 1 | 8 = 9.
            rules->confirm = 0;
            for (const nlohmann::json& action : value) {
                const auto& names = ConsentNames();
                const auto named = std::find_if(names.begin(), names.end(), [&](const auto& n) {
                    return action.is_string() && action.get<std::string>() == n.name;
                });
                if (named == names.end()) {
                    *why = "unknown action " + action.dump() +
                           " in \"confirm\" (enrol, change_pin, save_data, machine_id)";
                    return false;
                }
                rules->confirm |= named->action;
            }
        } else {
            *why = "unknown key \"" + key + "\" (origin, pin, confirm)";
            // An unknown key costs the whole entry, so a misspelt "confirm" cannot quietly leave
            // the default rules in force.
            return false;
        }
    }
    return true;
}

std::optional<OriginPattern> ParseEntry(const nlohmann::json& entry, std::string* why) {
    if (entry.is_string()) return ParseOriginPattern(entry.get<std::string>(), why);
    if (!entry.is_object()) {
        *why = "an entry is an origin or an object {\"origin\", \"pin\", \"confirm\"}";
        return std::nullopt;
    }
    const auto origin = entry.find("origin");
    if (origin == entry.end() || !origin->is_string()) {
        *why = "the entry has no \"origin\" string";
        return std::nullopt;
    }
    OriginRules rules;
    if (!ParseRules(entry, &rules, why)) return std::nullopt;
    std::optional<OriginPattern> p = ParseOriginPattern(origin->get<std::string>(), why);
    if (p) p->rules = rules;
    return p;
}

std::string EntryName(const nlohmann::json& entry) {
    if (entry.is_string()) return "\"" + entry.get<std::string>() + "\"";
    const auto origin = entry.is_object() ? entry.find("origin") : entry.end();
    if (entry.is_object() && origin != entry.end() && origin->is_string())
        return "\"" + origin->get<std::string>() + "\"";
    // The replace handler substitutes a character for invalid UTF-8, where dump would otherwise
    // throw.
    return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<ParsedPolicy> OriginPolicy::Parse(const std::string& json, std::string* why) {
    // The false turns parse exceptions off; bad input then yields a discarded value, tested next.
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) {
        *why = "not valid JSON";
        return std::nullopt;
    }
    if (!doc.is_object()) {
        *why = "not a JSON object {\"allowed_origins\": [...]}";
        return std::nullopt;
    }
    const auto list = doc.find("allowed_origins");
    if (list == doc.end() || !list->is_array()) {
        *why = "\"allowed_origins\" must be an array of origins";
        return std::nullopt;
    }
    ParsedPolicy parsed;
    for (const auto& item : doc.items()) {
        const std::string& key = item.key();
        if (key == "allowed_origins") continue;
        // The type is part of the condition here and for "pinentry", so a known key with a wrong
        // value falls to the third branch and its setting keeps the default. An empty "pinentry"
        // lands there too, as it does not start with '/'.
        if (key == "allow_user_policy" && item.value().is_boolean()) {
            parsed.allowUserPolicy = item.value().get<bool>();
        } else if (key == "pinentry" && item.value().is_string() &&
                   item.value().get<std::string>().compare(0, 1, "/") == 0) {
            parsed.pinentry = item.value().get<std::string>();
        } else if (key == "allow_user_policy" || key == "pinentry") {
            parsed.dropped.push_back(
                "key \"" + key + "\": " +
                (key == "pinentry" ? "must be an absolute path" : "must be true or false"));
        } else {
            parsed.dropped.push_back("key \"" + key +
                                     "\": unknown (allowed_origins, allow_user_policy, pinentry)");
        }
    }
    std::vector<OriginPattern> patterns;
    for (const nlohmann::json& entry : *list) {
        std::string reason;
        std::optional<OriginPattern> p = ParseEntry(entry, &reason);
        if (!p) {
            parsed.dropped.push_back("entry " + EntryName(entry) + ": " + reason);
            continue;
        }
        patterns.push_back(std::move(*p));
    }
    parsed.policy = OriginPolicy(std::move(patterns));
    return parsed;
}

std::optional<OriginRules> OriginPolicy::RulesFor(const std::string& origin) const {
    std::string why;
    const std::optional<Origin> o = ParseOrigin(origin, &why);
    if (!o) return std::nullopt;
    std::optional<OriginRules> rules;
    for (const OriginPattern& p : m_patterns) {
        const Origin& want = p.origin;
        if (o->scheme != want.scheme || o->port != want.port) continue;
        bool matches = false;
        if (!p.subdomains) {
            matches = o->host == want.host;
        } else {
            // The leading dot keeps "notexample.com" from matching "example.com". The size test
            // keeps the subtraction from wrapping: "a.example.com" has 13 characters and the
            // suffix 12, so the comparison starts at 1.
            const std::string suffix = "." + want.host;
            matches = o->host.size() > suffix.size() &&
                      o->host.compare(o->host.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        // There is no early exit, because a later match may still tighten the rules.
        if (matches) rules = rules ? rules->StricterWith(p.rules) : p.rules;
    }
    return rules;
}

// The result is wider than the policy: in match-pattern syntax "*." covers the bare domain as
// well, and a pattern without a port is not tied to one. Whether an origin is allowed is for
// RulesFor to say.
std::vector<std::string> OriginPolicy::MatchPatterns() const {
    std::vector<std::string> matches;
    for (const OriginPattern& p : m_patterns) {
        // Match patterns take no port for "any port"; a port written out is that port.
        std::string m = p.origin.scheme + "://" + (p.subdomains ? "*." : "") + p.origin.host;
        if (p.origin.port != 0) m += ":" + std::to_string(p.origin.port);
        m += "/*";
        if (std::find(matches.begin(), matches.end(), m) == matches.end()) matches.push_back(m);
    }
    return matches;
}

// Origins listed in both stay separate entries that RulesFor combines, so merging can add origins
// or tighten rules but not loosen a rule already present. other must be a different object, since
// a vector may not insert a range of itself.
void OriginPolicy::Merge(const OriginPolicy& other) {
    m_patterns.insert(m_patterns.end(), other.m_patterns.begin(), other.m_patterns.end());
}

}  // namespace ordelin::bridge
