/*
 * Tests how the bridge turns JSON policy text into a list of allowed origins, and how several
 * policy sources are merged into one. The first group feeds single documents to
 * OriginPolicy::Parse or single entries to ParseOriginPattern, then asks the resulting policy
 * about origins, rules and match patterns. The second group hands file contents and their owners
 * to CombinePolicies as plain values, so no real file is read, and checks both the merged policy
 * and its log. Expectations about wildcards depend on whether the build has a Public Suffix List.
 */
#include "bridge/origin_policy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bridge/policy_sources.h"

namespace ordelin::bridge {
namespace {

// A refused document is a non-fatal failure here: the parser's reason is printed and an empty
// policy comes back, so the calling test runs on and its own checks fail too.
ParsedPolicy Parsed(const std::string& json) {
    std::string why;
    std::optional<ParsedPolicy> p = OriginPolicy::Parse(json, &why);
    EXPECT_TRUE(p) << why;
    return p.value_or(ParsedPolicy());
}

// Drops the list of refused entries. A test that uses this notices a bad entry through what the
// policy then allows, while a test about the reasons calls Parsed instead.
OriginPolicy PolicyOf(const std::string& json) { return Parsed(json).policy; }

// Builds without a Public Suffix List accept no wildcard entry.
bool HaveSuffixList() { return IsPublicSuffix("example.com").has_value(); }

TEST(OriginPolicy, AllowsExactlyTheListedOrigins) {
    // Without a suffix list the wildcard entry is dropped and the other four stay, which is why
    // only the expectations for its subdomains are conditional below.
    const OriginPolicy policy = PolicyOf(R"({"allowed_origins": [
        "https://bank.example", "https://*.example.com", "http://127.0.0.1:8080",
        "http://localhost:3000", "https://shop.example:8443"]})");
    struct Case {
        const char* origin;
        bool allowed;
    };
    // Each refused origin differs from a listed one in a single respect, so a failure points at
    // the comparison that went wrong. For example, evilbank.example would pass a bare "ends with
    // bank.example" test, and bank.example.evil.test a bare "starts with" test.
    const Case cases[] = {
        {"https://bank.example", true},
        {"http://bank.example", false},       // scheme differs
        {"https://bank.example:444", false},  // port differs
        {"https://www.bank.example", false},  // no wildcard on this entry
        {"https://bank.example.evil.test", false},
        {"https://evilbank.example", false},
        {"https://bank.example.", true},                // the same host, written with its root
        {"https://a.example.com", HaveSuffixList()},    // subdomain
        {"https://a.b.example.com", HaveSuffixList()},  // any depth
        {"https://example.com", false},                 // the wildcard's domain itself
        {"https://badexample.com", false},              // a suffix that is not a label
        {"https://a.example.com:8443", false},          // wildcard entry has the default port
        {"http://a.example.com", false},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8081", false},
        {"http://127.0.0.1", false},
        {"http://localhost:3000", true},
        {"http://localhost", false},
        {"https://shop.example:8443", true},
        {"https://shop.example", false},
        // Forms a browser never reports as an origin match nothing.
        {"https://bank.example/", false},
        {"https://BANK.example", false},
        {"https://bank.example:443", false},
        {"https://user@bank.example", false},
        {"null", false},
        {"", false},
        {"chrome-extension://abc", false},
        {"file://", false},
    };
    // The origin is printed on failure because every row fails at this same source line.
    for (const Case& c : cases) EXPECT_EQ(policy.Allows(c.origin), c.allowed) << c.origin;
}

TEST(OriginPolicy, RefusesEntriesThatAreNotOriginsWithTheReason) {
    struct Case {
        const char* entry;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"http://bank.example", "http is allowed only for localhost"},
        {"http://10.0.0.1:8080", "http is allowed only for localhost"},
        {"http://127.0.0.2:8080", "http is allowed only for localhost"},
        {"http://localhost", "needs a port"},
        {"http://127.0.0.1", "needs a port"},
        {"http://localhost.", "needs a port"},
        {"https://*.co.uk", HaveSuffixList() ? "public suffix" : "Public Suffix List"},
        {"https://*.github.io", HaveSuffixList() ? "public suffix" : "Public Suffix List"},
        {"https://*.com.", "two labels"},
        {"ftp://bank.example", "scheme must be https"},
        {"HTTPS://bank.example", "scheme must be https"},
        {"https://bank.example/", "no path"},
        {"https://bank.example/login", "no path"},
        {"https://bank.example?x", "no path"},
        {"https://bank.example:443", "default port"},
        {"https://bank.example:0", "port must be a number"},
        {"https://bank.example:65536", "port must be a number"},
        {"https://bank.example:08443", "port must be a number"},
        {"https://bank.example:", "port must be a number"},
        {"https://Bank.example", "upper-case"},
        {"https://bank_example.com", "may hold only"},
        {"https://ex\xc3\xa4mple.com", "xn--"},
        {"https://bank..example", "empty label"},
        {"https://-bank.example", "not a valid DNS label"},
        {"https://", "host is empty"},
        {"https://[::1]:8080", "IPv6"},
        {"https://300.1.1.1", "IPv4"},
        {"https://1.2.3", "IPv4"},
        {"https://u:p@bank.example", "user name"},
        {"https://*.com", "two labels"},
        {"https://*.127.0.0.1", "two labels"},
        {"https://a.*.example.com", "wildcard"},
        {"https://*example.com", "wildcard"},
        {"http://*.example.com", "wildcard"},
        {"*", "wildcard"},
        {"bank.example", "scheme://host"},
        {"null", "opaque"},
    };
    // Each entry gets a fresh reason string, so text left by the previous case cannot satisfy the
    // search. Only a fragment is compared, which leaves the rest of the wording free to change.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseOriginPattern(c.entry, &why)) << c.entry;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.entry << ": " << why;
    }
}

TEST(OriginPolicy, WildcardsOverOwnDomainsOnly) {
    // Without a list each of the accepted entries below would be refused, so the test is skipped
    // instead of reporting failures.
    if (!HaveSuffixList()) GTEST_SKIP() << "no Public Suffix List in this build";
    // bank.co.uk is a name below the suffix co.uk, so a wildcard under it stays within one owner's
    // domain. city.kawasaki.jp is an exception in the list to the rule that makes names directly
    // under kawasaki.jp suffixes. The last entry shows that a wildcard may carry a port.
    for (const char* own : {"https://*.example.com", "https://*.bank.co.uk",
                            "https://*.city.kawasaki.jp", "https://*.example.com:8443"}) {
        std::string why;
        EXPECT_TRUE(ParseOriginPattern(own, &why)) << own << ": " << why;
    }
    // A wildcard rule of the list: every name directly under kawasaki.jp is a suffix.
    for (const char* suffix : {"https://*.foo.kawasaki.jp", "https://*.s3.amazonaws.com"}) {
        std::string why;
        EXPECT_FALSE(ParseOriginPattern(suffix, &why)) << suffix;
    }
}

TEST(OriginPolicy, ABadEntryDropsOnlyItselfAndSaysWhy) {
    // Nine entries, of which the first and the last are good. The other seven each have one fault,
    // and the two top-level keys at the end are a misspelt name and a value of the wrong type.
    const ParsedPolicy p = Parsed(R"({"allowed_origins": [
        "https://a.example", "http://b.example", 42, {"origin": "https://c.example", "pin": "maybe"},
        {"origin": "https://d.example", "confirm": ["enrol", "launch"]}, {"pin": "dialog"},
        "http://127.0.0.2", {"origin": "https://e.example", "colour": "red"},
        {"origin": "https://f.example", "pin": "dialog", "confirm": []}],
        "allowed_orgins": [], "allow_user_policy": "yes"})");
    // Nine entries less seven dropped leaves two. An object with a bad "pin", action or key loses
    // the whole entry, so its origin is not allowed with default rules instead.
    ASSERT_EQ(p.policy.Patterns().size(), 2u);
    EXPECT_TRUE(p.policy.Allows("https://a.example"));
    EXPECT_TRUE(p.policy.Allows("https://f.example"));
    // Complaints about top-level keys come before those about entries, and in sorted order:
    // "allow_user_policy" precedes "allowed_orgins" because '_' sorts before 'e', although the
    // document has them the other way round. Entries follow in the order they were written.
    const std::vector<std::string> expected = {
        "key \"allow_user_policy\": must be true or false",
        "key \"allowed_orgins\": unknown",
        "entry \"http://b.example\": http is allowed only",
        "entry 42: an entry is an origin or an object",
        "entry \"https://c.example\": \"pin\" must be",
        "entry \"https://d.example\": unknown action \"launch\"",
        "entry {\"pin\":\"dialog\"}: the entry has no \"origin\"",
        "entry \"http://127.0.0.2\": http is allowed only",
        "entry \"https://e.example\": unknown key \"colour\"",
    };
    // Must be fatal: the loop below indexes p.dropped by the size of the expected list.
    ASSERT_EQ(p.dropped.size(), expected.size());
    // rfind with position 0 can match at the start alone, so this is a "starts with" test and the
    // expected strings may stop before the end of a message.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(p.dropped[i].rfind(expected[i], 0), 0u) << p.dropped[i];
    // The string "yes" is not taken for true. A value of the wrong type leaves the switch off, so
    // a mistake here does not let user files in.
    EXPECT_FALSE(p.allowUserPolicy);
}

TEST(OriginPolicy, RulesDefaultAndTheStrictestMatchHolds) {
    const OriginPolicy policy = PolicyOf(R"({"allowed_origins": [
        "https://a.example", {"origin": "https://b.example", "pin": "dialog", "confirm": ["save_data"]},
        {"origin": "https://a.example", "confirm": ["change_pin"]}]})");
    const OriginRules a = *policy.RulesFor("https://a.example");
    EXPECT_EQ(a.pin, PinSource::Page);
    // The sets of both matching entries are united: the plain entry brings the defaults, enrol and
    // machine id, and the second one adds the PIN change. Taking just the first or the last match
    // would lose a confirmation.
    EXPECT_EQ(a.confirm, ConsentEnrol | ConsentMachineId | ConsentChangePin);
    const OriginRules b = *policy.RulesFor("https://b.example");
    EXPECT_EQ(b.pin, PinSource::Dialog);
    // An explicit "confirm" list replaces the defaults instead of adding to them, so enrol and
    // machine id are gone for this origin.
    EXPECT_EQ(b.confirm, static_cast<std::uint32_t>(ConsentSaveData));
    EXPECT_FALSE(policy.RulesFor("https://c.example"));
}

TEST(OriginPolicy, MatchPatternsForTheContentScript) {
    const OriginPolicy policy = PolicyOf(R"({"allowed_origins": [
        "https://bank.example", "http://127.0.0.1:8080", "https://bank.example.",
        "https://shop.example:8443", "https://*.example.com"]})");
    std::vector<std::string> want = {"https://bank.example/*", "http://127.0.0.1:8080/*",
                                     "https://shop.example:8443/*"};
    if (HaveSuffixList()) want.push_back("https://*.example.com/*");
    EXPECT_EQ(policy.MatchPatterns(), want);
}

TEST(OriginPolicy, OnlyAFileThatIsNoPolicyIsRefusedWhole) {
    struct Case {
        const char* json;
        const char* reasonPart;
    };
    // These documents have no usable list of entries, so Parse returns nothing at all. A trailing
    // comma counts as invalid JSON, and a single origin given as a string is not read as a list of
    // one.
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"allowed_origins\": [\"https://a.example\",]}", "not valid JSON"},
        {"[\"https://a.example\"]", "not a JSON object"},
        {"{}", "must be an array"},
        {"{\"allowed_origins\": \"https://a.example\"}", "must be an array"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(OriginPolicy::Parse(c.json, &why)) << c.json;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.json << ": " << why;
    }
    // An empty array is a valid policy that allows nothing, unlike a missing one, which is refused
    // above.
    EXPECT_TRUE(PolicyOf("{\"allowed_origins\": []}").Patterns().empty());
    EXPECT_FALSE(OriginPolicy().Allows("https://a.example"));
}

TEST(PolicySources, FilesAddOriginsAndABrokenOneAddsNothing) {
    // The user's file counts here because the machine's file sets "allow_user_policy". Without
    // that key, b.example would be refused.
    const LoadedPolicy loaded = CombinePolicies({
        {"/etc/ordelin/bridge.json",
         std::string(R"({"allowed_origins": ["https://a.example"], "allow_user_policy": true})"),
         PolicyOwner::Machine},
        {"/home/u/.config/ordelin/bridge.json",
         std::string(R"({"allowed_origins": ["https://b.example"]})"), PolicyOwner::User},
    });
    EXPECT_TRUE(loaded.policy.Allows("https://a.example"));
    EXPECT_TRUE(loaded.policy.Allows("https://b.example"));

    // Four sources, each in a different state: no file (nullopt), a file of white space, one with
    // a good and a bad entry, and one that is not JSON. The third must still count although its
    // neighbours are unusable.
    const LoadedPolicy broken = CombinePolicies({
        {"/etc/ordelin/bridge.json", std::nullopt, PolicyOwner::Machine},
        {"user.json", std::string("  \n"), PolicyOwner::User},
        {"other.json", std::string(R"({"allowed_origins": ["https://c.example", "ftp://x"]})"),
         PolicyOwner::User},
        {"bad.json", std::string("{"), PolicyOwner::User},
    });
    EXPECT_TRUE(broken.policy.Allows("https://c.example"));
    // A machine source without contents does not count as a machine policy, which is what leaves
    // the user files below it in force.
    EXPECT_FALSE(broken.machinePolicy);
    // Five lines for four sources, in source order: other.json gets a line for its count and
    // another for the entry it dropped.
    const std::vector<std::string> expected = {
        "policy /etc/ordelin/bridge.json: not there", "policy user.json: empty",
        "policy other.json: 1 allowed origin(s)", "policy other.json: dropped entry \"ftp://x\"",
        "policy bad.json: ignored, allows nothing: not valid JSON"};
    ASSERT_EQ(broken.log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(broken.log[i].rfind(expected[i], 0), 0u) << broken.log[i];
}

TEST(PolicySources, AMachinePolicyDecidesWhatUserFilesAndTheOverrideAdd) {
    const std::string user = R"({"allowed_origins": ["https://user.example"], "pinentry": "/u"})";
    const std::string over = R"({"allowed_origins": ["https://test.example"]})";
    struct Case {
        std::optional<std::string> machine;
        bool userAllowed, overrideAllowed;
    };
    // Each row varies the machine's file alone, while the user's file and the override stay the
    // same. In the first row the override stands in for the user's file, hence user false and
    // override true. In the last row both add their origins.
    const Case cases[] = {
        // No machine policy: the user's file, or the override in its place.
        {std::nullopt, false, true},
        // Any machine policy, even an empty or broken one, shuts both out...
        {std::string(""), false, false},
        {std::string("{broken"), false, false},
        {std::string(R"({"allowed_origins": ["https://m.example"]})"), false, false},
        // ...unless it lets users add their own.
        {std::string(R"({"allowed_origins": [], "allow_user_policy": true})"), true, true},
    };
    for (const Case& c : cases) {
        const LoadedPolicy p =
            CombinePolicies({{"/etc/ordelin/bridge.json", c.machine, PolicyOwner::Machine},
                             {"~/.config/ordelin/bridge.json", user, PolicyOwner::User},
                             {"/tmp/test.json", over, PolicyOwner::Override}});
        const std::string label = c.machine.value_or("(none)");
        EXPECT_EQ(p.policy.Allows("https://user.example"), c.userAllowed) << label;
        EXPECT_EQ(p.policy.Allows("https://test.example"), c.overrideAllowed) << label;
        // The mere presence of the file counts: an empty string or "{broken" has a value, so it is
        // still a machine policy.
        EXPECT_EQ(p.machinePolicy, c.machine.has_value()) << label;
        // A user's file chooses no program the machine's administrator did not.
        EXPECT_EQ(p.pinentry, "") << label;
    }
    // The same user file without an override is now read, which shows that the refusal in the
    // first row above came from the override taking its place. With no machine policy, its
    // "pinentry" is accepted as well.
    const LoadedPolicy alone =
        CombinePolicies({{"/etc/ordelin/bridge.json", std::nullopt, PolicyOwner::Machine},
                         {"~/.config/ordelin/bridge.json", user, PolicyOwner::User}});
    EXPECT_TRUE(alone.policy.Allows("https://user.example"));
    EXPECT_EQ(alone.pinentry, "/u");
}

TEST(PolicySources, StatusShowsSourcesOriginsAndDroppedEntries) {
    // The first file holds one entry with default rules, one that is dropped and one with an empty
    // "confirm" list. The user's file is shut out, so the status calls it "not read" and says
    // nothing of its missing origin list.
    const LoadedPolicy p = CombinePolicies(
        {{"/etc/ordelin/bridge.json",
          std::string(R"({"allowed_origins": ["https://a.example", "http://localhost",
              {"origin": "https://b.example", "pin": "dialog", "confirm": []}]})"),
          PolicyOwner::Machine},
         {"/home/u/.config/ordelin/bridge.json", std::string("{}"), PolicyOwner::User}});
    std::ostringstream out;
    PrintPolicy(p, out);
    // The whole text is compared, so a change to any wording, order or indent of the status has to
    // be made here too. An empty confirm list must print as "nothing", not as the defaults.
    EXPECT_EQ(out.str(),
              "Origin policy:\n"
              "  policy /etc/ordelin/bridge.json: 2 allowed origin(s)\n"
              "  policy /etc/ordelin/bridge.json: dropped entry \"http://localhost\": "
              "http://localhost needs a port, such as http://localhost:8080\n"
              "  policy /home/u/.config/ordelin/bridge.json: not read: the machine's policy does "
              "not allow user policies\n"
              "  allowed: https://a.example (PIN from the page or the dialog; asks before: enrol, "
              "machine_id)\n"
              "  allowed: https://b.example (PIN in the dialog only; asks before: nothing)\n");
}

TEST(PolicySources, PlacesPerSystem) {
    using Places = std::vector<PolicyPlace>;
    // Appends one letter for the owner to each path (M machine, U user, O override), so a single
    // comparison of strings checks paths, owners and order together.
    auto paths = [](const Places& places) {
        std::vector<std::string> out;
        for (const PolicyPlace& p : places)
            out.push_back(p.path + (p.owner == PolicyOwner::Machine ? " M"
                                    : p.owner == PolicyOwner::User  ? " U"
                                                                    : " O"));
        return out;
    };
    // The system and the directories are arguments, not read from the environment, so the Windows
    // and Linux layouts can both be tested on either system. A place whose directory or override
    // is not given is left out of the list.
    const auto linux = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"), std::nullopt,
                                       std::nullopt, std::nullopt);
    EXPECT_EQ(paths(linux.files),
              (std::vector<std::string>{"/etc/ordelin/bridge.json M",
                                        "/home/u/.config/ordelin/bridge.json U"}));
    EXPECT_FALSE(linux.machineRegistryValue);
    const auto xdg = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"),
                                     std::string("/cfg"), std::nullopt, std::nullopt);
    EXPECT_EQ(xdg.files.back().path, "/cfg/ordelin/bridge.json");
    // A relative configuration directory is ignored and the default under the home directory is
    // used. Otherwise the file would be looked up relative to wherever the program was started.
    const auto relativeXdg = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"),
                                             std::string("cfg"), std::nullopt, std::nullopt);
    EXPECT_EQ(relativeXdg.files.back().path, "/home/u/.config/ordelin/bridge.json");

    const auto windows = PolicyPlacesFor(true, std::string("C:\\t.json"), std::nullopt,
                                         std::nullopt, std::string("C:\\ProgramData"),
                                         std::string("C:\\Users\\u\\AppData\\Roaming"));
    EXPECT_TRUE(windows.machineRegistryValue);
    // The override is given first in the call but comes last in the list, after the machine's and
    // the user's files.
    EXPECT_EQ(paths(windows.files),
              (std::vector<std::string>{"C:\\ProgramData\\Ordelin\\bridge.json M",
                                        "C:\\Users\\u\\AppData\\Roaming\\Ordelin\\bridge.json U",
                                        "C:\\t.json O"}));
}

}  // namespace
}  // namespace ordelin::bridge
