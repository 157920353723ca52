// The site-bound answer: an HMAC under the stored key over the origin and the
// challenge, after the PIN check, failing and reporting as Web3DesCrypt does.
#include "keyops/key_operations.h"
#include "tests/control/control_fixture.h"
#include "tests/integration/oracle.h"

namespace ordelin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Phase = Fault::Phase;

// These tests check SiteAnswer from two sides. The first computes the expected answer with OpenSSL
// over the message that SiteAnswerMessage builds, after pinning that message byte for byte, so
// neither the layout nor the HMAC is tested only against itself. The second runs SiteAnswer and
// Web3DesCrypt through the same token state and fault and compares what each leaves behind, the
// error code and the text of the last message box. Each run there gets a fresh Rig, because the
// code is state that outlives a call.
std::string ReferenceMac(const Bytes& key, const std::string& message) {
    return integration::OpenSslHmacSha256(std::string(key.begin(), key.end()), message);
}

TEST(SiteAnswer, IsTheMacOverLabelOriginAndChallenge) {
    const std::string origin = "https://bank.example";
    const std::string challenge = "\xe5\x8d\x81-c0ffee";  // UTF-8, passed on as bytes
    // The explicit 44 is needed because the literal holds zero bytes, at which the plain
    // constructor would stop: 22 label characters and a zero, then 20 origin characters and a
    // zero.
    EXPECT_EQ(keyops::SiteAnswerMessage(origin, challenge),
              std::string("ordelin-site-answer-v1\0https://bank.example\0", 44) + challenge);
    Rig rig;
    rig.lib.Insert(0, EnrolledToken("u", SampleKey()));
    rig.Control(false);
    const std::string answer = rig.Control().SiteAnswer(origin, challenge, "1234");
    EXPECT_EQ(answer, ReferenceMac(SampleKey(), keyops::SiteAnswerMessage(origin, challenge)));
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
    // Another origin, another answer; the unbound encryption gives neither.
    const std::string shop = rig.Control().SiteAnswer("https://shop.example", challenge, "1234");
    EXPECT_NE(shop, answer);
    EXPECT_EQ(shop.size(), 64u);
    std::string des = rig.Control().Web3DesCrypt(challenge, "1234");
    // Lower-casing keeps a mere difference in letter case from hiding a match in the search below.
    for (char& c : des) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(des.find(answer.substr(0, 16)), std::string::npos);
}

// Every failure the two share is reported alike; key data that is not a
// 24-byte key, which triple DES would still take, is refused.
TEST(SiteAnswer, FailsAsWeb3DesCryptDoes) {
    struct Case {
        const char* what;
        Bytes keyData;
        bool noKeyFile;
        std::string pin;
        std::optional<Fault> fault;
        // False for the 16-byte key: there triple DES succeeds, so the SiteAnswer report is held
        // against a fixed one instead.
        bool desFailsToo;
    };
    const Case cases[] = {
        {"wrong PIN", SampleKey(), false, "0000", std::nullopt, true},
        {"not enrolled", SampleKey(), true, "1234", std::nullopt, true},
        {"existence query fails", SampleKey(), false, "1234", Fault("VZHasFileExist").OnFile(21),
         true},
        {"read fails", SampleKey(), false, "1234",
         Fault("VZReadFile").OnFile(21).InPhase(Phase::Read), true},
        {"key data of 16 bytes", Bytes(16, 7), false, "1234", std::nullopt, false},
        {"empty key data file", Bytes(), false, "1234", std::nullopt, true},
    };
    for (const Case& c : cases) {
        for (bool messageMode : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (messageMode ? " / message" : " / silent"));
            std::vector<std::string> reports;
            // The order matters: reports[0] is SiteAnswer's and reports[1] is Web3DesCrypt's.
            for (bool siteAnswer : {true, false}) {
                Rig rig;
                FakeToken t = EnrolledToken("u", c.keyData);
                if (c.noKeyFile) t.files.erase(21);
                rig.lib.Insert(0, t);
                if (c.fault) rig.lib.Fail(*c.fault);
                rig.Control(messageMode);
                const std::string out =
                    siteAnswer ? rig.Control().SiteAnswer("https://a.example", "c", c.pin)
                               : rig.Control().Web3DesCrypt("abcd", c.pin);
                if (siteAnswer || c.desFailsToo) {
                    EXPECT_EQ(out, "");
                }
                const std::string box =
                    rig.box.shown.empty() ? std::string() : FromGbk(rig.box.shown.back().text);
                // Code and text go into one string so that both are compared at once. A refused
                // 16-byte key gives "12:" in silent mode, and "0:" followed by the text in message
                // mode.
                reports.push_back(std::to_string(rig.Control().WebGetErrorCode()) + ":" + box);
            }
            if (c.desFailsToo)
                EXPECT_EQ(reports[0], reports[1]);
            else
                EXPECT_EQ(reports[0], messageMode ? "0:加密数据失败" : "12:");
        }
    }
    // No token at all.
    Rig rig;
    rig.Control(false);
    EXPECT_EQ(rig.Control().SiteAnswer("https://a.example", "c", "1234"), "");
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 1);
}

}  // namespace
}  // namespace ordelin::testing
