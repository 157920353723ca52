#include "bridge/origin_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/policy_sources.h"

namespace ordelin::bridge {
namespace {

OriginPolicy PolicyOf(const std::string& json) {
    std::string why;
    std::optional<OriginPolicy> p = OriginPolicy::Parse(json, &why);
    EXPECT_TRUE(p) << why;
    return p.value_or(OriginPolicy());
}

TEST(OriginPolicy, AllowsExactlyTheListedOrigins) {
    const OriginPolicy policy = PolicyOf(R"({"allowed_origins": [
        "https://bank.example", "https://*.example.com", "http://127.0.0.1:8080",
        "http://localhost:3000", "https://shop.example:8443"]})");
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"https://bank.example", true},
        {"http://bank.example", false},       // scheme differs
        {"https://bank.example:444", false},  // port differs
        {"https://www.bank.example", false},  // no wildcard on this entry
        {"https://bank.example.evil.test", false},
        {"https://evilbank.example", false},
        {"https://a.example.com", true},        // subdomain
        {"https://a.b.example.com", true},      // any depth
        {"https://example.com", false},         // the wildcard's domain itself
        {"https://badexample.com", false},      // a suffix that is not a label
        {"https://a.example.com:8443", false},  // wildcard entry has the default port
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
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseOriginPattern(c.entry, &why)) << c.entry;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.entry << ": " << why;
    }
}

TEST(OriginPolicy, AnyFlawInAFileAllowsNothingAndSaysWhy) {
    struct Case {
        const char* json;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"allowed_origins\": [\"https://a.example\",]}", "not valid JSON"},
        {"[\"https://a.example\"]", "not a JSON object"},
        {"{}", "must be an array"},
        {"{\"allowed_origins\": \"https://a.example\"}", "must be an array"},
        {"{\"allowed_origins\": [42]}", "must be a string"},
        {"{\"allowed_origins\": [\"https://a.example\", \"http://b.example\"]}",
         "entry \"http://b.example\""},
        {"{\"allowed_origins\": [], \"allowed_orgins\": [\"https://a.example\"]}", "unknown key"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(OriginPolicy::Parse(c.json, &why)) << c.json;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.json << ": " << why;
    }
    EXPECT_TRUE(PolicyOf("{\"allowed_origins\": []}").Patterns().empty());
    EXPECT_FALSE(OriginPolicy().Allows("https://a.example"));
}

TEST(PolicySources, FilesAddOriginsAndABrokenOneAddsNothing) {
    const LoadedPolicy loaded = CombinePolicies({
        {"/etc/ordelin/bridge.json", std::string(R"({"allowed_origins": ["https://a.example"]})")},
        {"/home/u/.config/ordelin/bridge.json",
         std::string(R"({"allowed_origins": ["https://b.example"]})")},
    });
    EXPECT_TRUE(loaded.policy.Allows("https://a.example"));
    EXPECT_TRUE(loaded.policy.Allows("https://b.example"));

    const LoadedPolicy broken = CombinePolicies({
        {"/etc/ordelin/bridge.json", std::nullopt},
        {"user.json", std::string("  \n")},
        {"other.json", std::string(R"({"allowed_origins": ["https://c.example", "ftp://x"]})")},
    });
    EXPECT_TRUE(broken.policy.Patterns().empty());
    ASSERT_EQ(broken.log.size(), 4u);
    EXPECT_NE(broken.log[0].find("/etc/ordelin/bridge.json: not there"), std::string::npos);
    EXPECT_NE(broken.log[1].find("user.json: empty"), std::string::npos);
    EXPECT_NE(broken.log[2].find("other.json: ignored"), std::string::npos);
    EXPECT_NE(broken.log[2].find("ftp://x"), std::string::npos);
    EXPECT_NE(broken.log[3].find("no web origin may use the token"), std::string::npos);
}

TEST(PolicySources, PlacesPerSystemAndTheOverride) {
    const auto linux = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"), std::nullopt,
                                       std::nullopt, std::nullopt);
    EXPECT_EQ(linux.files, (std::vector<std::string>{"/etc/ordelin/bridge.json",
                                                     "/home/u/.config/ordelin/bridge.json"}));
    EXPECT_FALSE(linux.machineRegistryValue);
    const auto xdg = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"),
                                     std::string("/cfg"), std::nullopt, std::nullopt);
    EXPECT_EQ(xdg.files.back(), "/cfg/ordelin/bridge.json");
    const auto relativeXdg = PolicyPlacesFor(false, std::nullopt, std::string("/home/u"),
                                             std::string("cfg"), std::nullopt, std::nullopt);
    EXPECT_EQ(relativeXdg.files.back(), "/home/u/.config/ordelin/bridge.json");

    const auto windows = PolicyPlacesFor(true, std::nullopt, std::nullopt, std::nullopt,
                                         std::string("C:\\ProgramData"),
                                         std::string("C:\\Users\\u\\AppData\\Roaming"));
    EXPECT_TRUE(windows.machineRegistryValue);
    EXPECT_EQ(windows.files,
              (std::vector<std::string>{"C:\\ProgramData\\Ordelin\\bridge.json",
                                        "C:\\Users\\u\\AppData\\Roaming\\Ordelin\\bridge.json"}));

    for (bool onWindows : {false, true}) {
        const auto overridden =
            PolicyPlacesFor(onWindows, std::string("/tmp/p.json"), std::string("/home/u"),
                            std::nullopt, std::string("C:\\ProgramData"), std::nullopt);
        EXPECT_EQ(overridden.files, std::vector<std::string>{"/tmp/p.json"});
        EXPECT_FALSE(overridden.machineRegistryValue);
    }
}

}  // namespace
}  // namespace ordelin::bridge
