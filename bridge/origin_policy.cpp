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
    if (!CheckHost(rest, why)) return std::nullopt;
    o.host = rest;
    return o;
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
    if (o->scheme == "http" && o->host != "localhost" && o->host != "127.0.0.1") {
        *why = "http is allowed only for localhost and 127.0.0.1; use https";
        return std::nullopt;
    }
    if (p.subdomains) {
        const std::vector<std::string> labels = Labels(o->host);
        if (labels.size() < 2 || IsIpv4(labels)) {
            *why = "a wildcard needs a domain of at least two labels, such as *.example.com";
            return std::nullopt;
        }
    }
    p.origin = *o;
    return p;
}

std::optional<OriginPolicy> OriginPolicy::Parse(const std::string& json, std::string* why) {
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) {
        *why = "not valid JSON";
        return std::nullopt;
    }
    if (!doc.is_object()) {
        *why = "not a JSON object {\"allowed_origins\": [...]}";
        return std::nullopt;
    }
    for (const auto& item : doc.items()) {
        if (item.key() != "allowed_origins") {
            *why = "unknown key \"" + item.key() + "\" (the only key is \"allowed_origins\")";
            return std::nullopt;
        }
    }
    const auto list = doc.find("allowed_origins");
    if (list == doc.end() || !list->is_array()) {
        *why = "\"allowed_origins\" must be an array of origins";
        return std::nullopt;
    }
    std::vector<OriginPattern> patterns;
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_string()) {
            *why = "every entry of \"allowed_origins\" must be a string, not " + entry.dump();
            return std::nullopt;
        }
        std::string reason;
        std::optional<OriginPattern> p = ParseOriginPattern(entry.get<std::string>(), &reason);
        if (!p) {
            *why = "entry \"" + entry.get<std::string>() + "\": " + reason;
            return std::nullopt;
        }
        patterns.push_back(std::move(*p));
    }
    return OriginPolicy(std::move(patterns));
}

bool OriginPolicy::Allows(const std::string& origin) const {
    std::string why;
    const std::optional<Origin> o = ParseOrigin(origin, &why);
    if (!o) return false;
    for (const OriginPattern& p : m_patterns) {
        const Origin& want = p.origin;
        if (o->scheme != want.scheme || o->port != want.port) continue;
        if (!p.subdomains) {
            if (o->host == want.host) return true;
            continue;
        }
        const std::string suffix = "." + want.host;
        if (o->host.size() > suffix.size() &&
            o->host.compare(o->host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

void OriginPolicy::Merge(const OriginPolicy& other) {
    m_patterns.insert(m_patterns.end(), other.m_patterns.begin(), other.m_patterns.end());
}

}  // namespace ordelin::bridge
