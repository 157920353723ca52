// Which web origins may reach the token through the bridge. The browser tells
// the extension the page's origin; the policy, written by an administrator,
// lists the origins allowed and, per origin, when the person is asked.
// Matching is exact on the origin as the browser serialises it (lower-case
// scheme and host, no default port, nothing after the port); only a trailing
// dot of the host is dropped, from entries and origins alike, so an entry or
// an origin in any other form never matches.
#ifndef ORDELIN_BRIDGE_ORIGIN_POLICY_H
#define ORDELIN_BRIDGE_ORIGIN_POLICY_H

#include <cstdint>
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

// Where a PIN of an allowed origin's call may come from.
enum class PinSource {
    Page,    // the page passes it, or null to have the person asked in the dialog
    Dialog,  // only the dialog: a PIN the page sends is refused
};

// What the person confirms before the call runs (a bit set).
enum ConsentAction : std::uint32_t {
    ConsentEnrol = 1u << 0,      // WebRegisterKey: replaces the token's key
    ConsentChangePin = 1u << 1,  // WebChangeUserPin
    ConsentSaveData = 1u << 2,   // WebSaveUserData
    ConsentMachineId = 1u << 3,  // WebGet_IDEID, WebGet_CPUID
};

// The policy's words for the consent actions, in bit order.
struct ConsentName {
    ConsentAction action;
    const char* name;
};
const std::vector<ConsentName>& ConsentNames();

// How an allowed origin is served.
struct OriginRules {
    PinSource pin = PinSource::Page;
    std::uint32_t confirm = ConsentEnrol | ConsentMachineId;
    // The stricter of two: the dialog if either wants it, every consent either asks.
    OriginRules StricterWith(const OriginRules& other) const;
};

// One entry of the allow-list: an exact origin, or "https://*.DOMAIN[:PORT]",
// which allows every subdomain of DOMAIN (at any depth) but not DOMAIN itself.
struct OriginPattern {
    Origin origin;  // for a wildcard, host is DOMAIN
    bool subdomains = false;
    std::string text;  // as written in the policy
    OriginRules rules;
};

// Checks one entry's origin: https for any host; http only for localhost and
// 127.0.0.1, with a port; the wildcard only as the leading label of an https
// entry, over a domain that is not a public suffix (decided by the Public
// Suffix List). A trailing dot of the host is dropped. nullopt with the reason
// otherwise.
std::optional<OriginPattern> ParseOriginPattern(const std::string& text, std::string* why);

// A policy file as read: what it allows, the entries it dropped (each with
// its reason), and the settings only a policy can make.
struct ParsedPolicy;

class OriginPolicy {
public:
    OriginPolicy() = default;  // allows nothing
    explicit OriginPolicy(std::vector<OriginPattern> patterns) : m_patterns(std::move(patterns)) {}

    // Parses a policy file's content: {"allowed_origins": [ENTRY, ...], ...},
    // ENTRY an origin string or {"origin", "pin", "confirm"}. A bad entry is
    // dropped alone, its reason in ParsedPolicy::dropped; nullopt with the
    // reason in *why only when the file is no policy at all (not JSON,
    // another shape).
    static std::optional<ParsedPolicy> Parse(const std::string& json, std::string* why);

    bool Allows(const std::string& origin) const { return RulesFor(origin).has_value(); }
    // How the origin is served; nullopt when it is not allowed. Where several
    // entries match, the strictest rules of them hold.
    std::optional<OriginRules> RulesFor(const std::string& origin) const;
    const std::vector<OriginPattern>& Patterns() const { return m_patterns; }
    // The content-script match patterns of the allowed origins
    // ("https://bank.example/*", "https://*.example.com/*").
    std::vector<std::string> MatchPatterns() const;
    // Adds another file's entries: the allowed origins are those of either.
    void Merge(const OriginPolicy& other);

private:
    std::vector<OriginPattern> m_patterns;
};

struct ParsedPolicy {
    OriginPolicy policy;
    std::vector<std::string> dropped;  // "entry X: why", one per entry or key left out
    bool allowUserPolicy = false;      // "allow_user_policy": true
    std::string pinentry;              // "pinentry": the dialog program (Linux)
};

// Whether domain (lower case, no trailing dot) is a public suffix such as
// "co.uk" or "github.io" on the Public Suffix List; nullopt when this build
// or machine has no list. bridge/public_suffix_*.cpp, one per platform.
std::optional<bool> IsPublicSuffix(const std::string& domain);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_ORIGIN_POLICY_H
