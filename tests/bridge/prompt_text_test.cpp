// What the dialog says, and how it reaches a pinentry.
#include "bridge/prompt_text.h"

#include <gtest/gtest.h>

#include "bridge/assuan_text.h"

namespace ordelin::bridge {
namespace {

using Json = nlohmann::json;

TEST(PromptText, NamesTheOriginAndTheAction) {
    const std::string o = "https://bank.example";
    struct Case {
        Json call;
        bool askingPin;
        std::string text;
    };
    // Each call is an array of the method name followed by its arguments. The flag picks the
    // ending: a request for the PIN when the dialog collects it, a plain yes-or-no question when
    // it does not. The user name in the last row is cut at 40 characters: "a b [2J" takes 7 of
    // them, with the line break and the escape character shown as spaces, so 33 of the 60 x's
    // remain before the dots.
    const Case cases[] = {
        {{"Web3DesCrypt", "c", nullptr},
         true,
         "https://bank.example wants to sign you in with your USB key. Enter the PIN to allow it."},
        {{SITE_ANSWER_CALL, "c", nullptr},
         true,
         "https://bank.example wants to sign you in with your USB key. Enter the PIN to allow it."},
        {{"WebVerifyPin", nullptr},
         true,
         "https://bank.example wants to check the PIN of your USB key. Enter the PIN to allow it."},
        {{"WebGetUserName", nullptr},
         true,
         "https://bank.example wants to read the user name stored on your USB key. Enter the PIN "
         "to allow it."},
        {{"WebRegisterKey", "alice", "1234", false, ""},
         false,
         "https://bank.example wants to set up your USB key for signing in as \"alice\". This "
         "replaces the key stored on it. Do you allow it?"},
        {{"WebChangeUserPin", nullptr, nullptr},
         true,
         "https://bank.example wants to change the PIN of your USB key. Enter the current PIN, "
         "then the new one twice."},
        {{"WebChangeUserPin", "1", "2"},
         false,
         "https://bank.example wants to change the PIN of your USB key. Do you allow it?"},
        {{"WebSaveUserData", "x"},
         false,
         "https://bank.example wants to replace the data stored on your USB key. Do you allow it?"},
        {{"WebGet_IDEID"},
         false,
         "https://bank.example wants to read the serial number of this computer's disk. Do you "
         "allow it?"},
        {{"WebGet_CPUID"},
         false,
         "https://bank.example wants to read the identifier of this computer's processor. Do you "
         "allow it?"},
        // A page's user name is shown tamed: no line breaks, no endless text.
        {{"WebRegisterKey", "a\nb\x1b[2J" + std::string(60, 'x'), nullptr, false, ""},
         true,
         "https://bank.example wants to set up your USB key for signing in as \"a b [2J" +
             std::string(40 - 7, 'x') +
             "...\". This replaces the key stored on it. Enter the PIN to allow it."},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeCall(o, c.call, c.askingPin), c.text) << c.call;
    EXPECT_EQ(DescribeNewPinStep(o),
              "https://bank.example wants to change the PIN of your USB key. Enter the new PIN "
              "twice.");
    // The limit counts characters, not bytes: three characters of three bytes each, cut to two,
    // leave six bytes and the dots.
    EXPECT_EQ(ShownText("\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\x89", 2), "\xe5\xbc\xa0\xe4\xb8\x89...");
}

TEST(AssuanText, EscapesAndFitsTheLine) {
    // A raw line break would end the command early, and a raw percent sign would be read as the
    // start of an escape.
    EXPECT_EQ(AssuanCommand("SETDESC", "100% sure\nnext\rline"),
              "SETDESC 100%25 sure%0Anext%0Dline");
    // Markup characters and UTF-8 bytes are passed on as they are, since they have no meaning in
    // the line protocol.
    EXPECT_EQ(AssuanCommand("SETDESC", "<b>&amp;</b> \xc3\xa4"), "SETDESC <b>&amp;</b> \xc3\xa4");
    // Exactly the bound fits; one more character is cut, never inside an
    // escape or a character.
    const std::string fits(ASSUAN_MAX_LINE - 8, 'a');
    // "SETDESC " takes 8 bytes, so this text fills the line to the last byte and must come out
    // without dots.
    EXPECT_EQ(AssuanCommand("SETDESC", fits), "SETDESC " + fits);
    for (const std::string& tail : {std::string("%%%%"), std::string("\xe2\x82\xac\xe2\x82\xac")}) {
        const std::string line = AssuanCommand("SETDESC", fits + tail);
        EXPECT_LE(line.size(), ASSUAN_MAX_LINE);
        EXPECT_EQ(line.substr(line.size() - 3), "...");
        const std::string before = line.substr(0, line.size() - 3);
        // An escape cut short would leave "%" or "%2" at the end, that is, a percent sign in the
        // last two bytes. A complete "%25" has it third from the end and passes.
        EXPECT_EQ(before.find('%', before.size() - 2), std::string::npos) << tail;
        // A byte whose top two bits are 11 begins a multi-byte UTF-8 character, so as the last
        // byte it would have lost the bytes that belong to it.
        EXPECT_NE(static_cast<unsigned char>(before.back()) & 0xC0, 0xC0u) << tail;
    }
}

TEST(AssuanText, ReadsWhatAPinentryAnswers) {
    std::string data;
    std::uint32_t code = 0;
    EXPECT_EQ(ParseAssuanLine("OK Pleased to meet you", &data, &code), AssuanReplyKind::Ok);
    EXPECT_EQ(ParseAssuanLine("OK", &data, &code), AssuanReplyKind::Ok);
    // The first word decides the kind: this is a status line although it speaks of an error and
    // carries a number.
    EXPECT_EQ(ParseAssuanLine("S ERROR gtk2.? 83886142", &data, &code), AssuanReplyKind::Status);
    EXPECT_EQ(ParseAssuanLine("# comment", &data, &code), AssuanReplyKind::Status);
    EXPECT_EQ(ParseAssuanLine("ERR 83886179 Operation cancelled <Pinentry>", &data, &code),
              AssuanReplyKind::Error);
    // The number on the line packs the error's source above its code: 83886179 is 5 * 16777216 +
    // 99, and 99 is the code for a cancelled operation. Comparing the raw number with the constant
    // would not match.
    EXPECT_EQ(GpgErrorCode(code), GPG_ERR_CANCELED);
    ParseAssuanLine("ERR 83886142 Timeout", &data, &code);
    EXPECT_EQ(GpgErrorCode(code), GPG_ERR_TIMEOUT);
    // A keyword must stand alone or be followed by a space, so a longer word that begins with OK
    // or D is no valid answer.
    EXPECT_EQ(ParseAssuanLine("OKAY", &data, &code), AssuanReplyKind::Invalid);
    EXPECT_EQ(ParseAssuanLine("Dx", &data, &code), AssuanReplyKind::Invalid);
    EXPECT_TRUE(data.empty());
    // Only '%' (and CR, LF) come escaped; spaces and UTF-8 raw.
    EXPECT_EQ(ParseAssuanLine("D a%25b c+\xc3\xa4%0a%zz", &data, &code), AssuanReplyKind::Data);
    // "%25" and the lower-case "%0a" are decoded, the plus sign stays a plus sign, and "%zz" is
    // kept as written because it is not a hex pair.
    EXPECT_EQ(data, "a%b c+\xc3\xa4\n%zz");
}

}  // namespace
}  // namespace ordelin::bridge
