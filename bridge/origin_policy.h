// Which web origins may reach the token through the bridge. The browser tells
// the extension the page's origin; the policy, written by an administrator,
// lists the origins allowed. Matching is exact on the origin as the browser
// serialises it (lower-case scheme and host, no default port, nothing after
// the port): nothing is normalised, so an entry or an origin in any other form
// never matches.
#ifndef ORDELIN_BRIDGE_ORIGIN_POLICY_H
#define ORDELIN_BRIDGE_ORIGIN_POLICY_H

#include <optional>
#include <string>
#include <vector>

namespace ordelin::bridge {

// An origin split into its parts; port 0 when the origin names none.
struct Origin {
    std::string scheme;  // "https" or "http"
    std::string host;
    unsigned port = 0;
};

// Parses an origin in the browser's serialised form. nullopt, with the reason
// in *why, for anything else: other schemes, userinfo, a path (even "/"), a
// default port written out, upper case, an empty or malformed host, "null".
std::optional<Origin> ParseOrigin(const std::string& text, std::string* why);

// One entry of the allow-list: an exact origin, or "https://*.DOMAIN[:PORT]",
// which allows every subdomain of DOMAIN (at any depth) but not DOMAIN itself.
struct OriginPattern {
    Origin origin;  // for a wildcard, host is DOMAIN
    bool subdomains = false;
    std::string text;  // as written in the policy
};

// Checks one entry: https for any host; http only for localhost and
// 127.0.0.1; the wildcard only as the leading label of an https entry, over a
// domain of at least two labels. nullopt with the reason otherwise.
std::optional<OriginPattern> ParseOriginPattern(const std::string& text, std::string* why);

class OriginPolicy {
public:
    OriginPolicy() = default;  // allows nothing
    explicit OriginPolicy(std::vector<OriginPattern> patterns) : m_patterns(std::move(patterns)) {}

    // Parses a policy file's content: {"allowed_origins": [ENTRY, ...]}. Any
    // flaw (not JSON, another shape, one bad entry) makes the whole file allow
    // nothing, with the reason in *why.
    static std::optional<OriginPolicy> Parse(const std::string& json, std::string* why);

    bool Allows(const std::string& origin) const;
    const std::vector<OriginPattern>& Patterns() const { return m_patterns; }
    // Adds another file's entries: the allowed origins are those of either.
    void Merge(const OriginPolicy& other);

private:
    std::vector<OriginPattern> m_patterns;
};

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_ORIGIN_POLICY_H
