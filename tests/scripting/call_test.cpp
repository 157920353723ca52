// The call layer without a control: code-page conversion and checking a
// script's call against the method table.
#include "scripting/call.h"

#include <gtest/gtest.h>

#include "crypto/secure_bytes.h"
#include "scripting/codepage.h"
#include "tests/support/gbk.h"

namespace ordelin::scripting {
namespace {

using testsupport::GbkCodePage;
using testsupport::LOGIN_GBK;
using testsupport::LOGIN_UTF8;

// Feeds text and arguments to the call layer and checks both the converted values and the wording
// of refusals. CodePage turns UTF-8 into the control's bytes and back; CallFromWords and
// CallFromJson look a method up, check the number and kinds of its arguments, convert the text
// through a CodePage and return either a call or an error. Errors are matched by a fragment, so
// their other wording may change. Several tests guard one rule: an error never shows a PIN, nor
// where in it the trouble lies. The last test checks that wiped strings are zeroed in place.
TEST(CodePageTest, ConvertsBothWaysWithoutLoss) {
    CodePage cp = GbkCodePage();
    std::string ansi, utf8, error;
    ASSERT_TRUE(cp.ToAnsi("Tovaris" + LOGIN_UTF8, &ansi, &error)) << error;
    EXPECT_EQ(ansi, "Tovaris" + LOGIN_GBK);
    ASSERT_TRUE(cp.ToUtf8(ansi, &utf8, &error)) << error;
    EXPECT_EQ(utf8, "Tovaris" + LOGIN_UTF8);
    ASSERT_TRUE(cp.ToAnsi("", &ansi, &error));
    EXPECT_EQ(ansi, "");
}

TEST(CodePageTest, RefusesWhatItCannotConvertAndSaysWhy) {
    CodePage cp = GbkCodePage();
    struct Case {
        const char* what;
        std::string input;
        // Picks the direction: true converts the input from UTF-8 to GBK, false from GBK to UTF-8.
        bool toAnsi;
        const char* mentions;
    } cases[] = {
        {"emoji has no GBK bytes", "ab\xF0\x9F\x98\x80", true, "has no encoding in code page GBK"},
        {"not UTF-8", "ab\xFF", true, "not valid UTF-8"},
        {"truncated UTF-8", "ab\xE7\x99", true, "not valid UTF-8"},
        {"lone GBK lead byte", "ab\xB5", false, "not valid GBK"},
        {"invalid GBK pair", "\xFF\xFF", false, "not valid GBK"},
    };
    for (const Case& c : cases) {
        std::string out, error;
        bool ok = c.toAnsi ? cp.ToAnsi(c.input, &out, &error) : cp.ToUtf8(c.input, &out, &error);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.what << ": " << error;
        // Whatever is left in the output after a failure, it must not hold a replacement character
        // that a caller could take for converted text.
        EXPECT_EQ(out.find('?'), std::string::npos) << c.what << ": no silent substitution";
    }
}

TEST(CodePageTest, OtherCodePagesAndUnknownNames) {
    std::string error;
    auto latin1 = CodePage::Open("ISO-8859-1", &error);
    ASSERT_TRUE(latin1) << error;
    std::string ansi;
    // The two UTF-8 bytes C3 A9 become the single byte E9.
    ASSERT_TRUE(latin1->ToAnsi("caf\xC3\xA9", &ansi, &error));
    EXPECT_EQ(ansi, "caf\xE9");
    // The same text converts under GBK, so whether it is refused depends on the page that was
    // opened.
    EXPECT_FALSE(latin1->ToAnsi(LOGIN_UTF8, &ansi, &error));

    EXPECT_FALSE(CodePage::Open("NO-SUCH-CODEPAGE", &error));
    EXPECT_NE(error.find("unknown code page 'NO-SUCH-CODEPAGE'"), std::string::npos);
}

// Any accepted integer other than zero is reduced to -1, the value COM uses for true: 7 and 0x10
// both give -1. A number too large to parse is refused, not clamped.
TEST(ParseBoolTest, WordsAndIntegers) {
    struct Case {
        // A std::string rather than a C string, because two inputs hold a zero byte. A parser that
        // stopped there would accept "0\0xyz" as false.
        std::string word;
        // Empty when the word is neither a known word nor an integer from its first character to
        // its last.
        std::optional<std::int32_t> value;
    } cases[] = {
        {"true", -1},
        {"TRUE", -1},
        {"yes", -1},
        {"on", -1},
        {"1", -1},
        {"-1", -1},
        {"7", -1},
        {"0x10", -1},
        {"false", 0},
        {"False", 0},
        {"no", 0},
        {"off", 0},
        {"0", 0},
        {"", std::nullopt},
        {"maybe", std::nullopt},
        {"1x", std::nullopt},
        {" 1", std::nullopt},
        {std::string("0\0xyz", 5), std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseBool(c.word), c.value) << "'" << c.word << "'";
}

TEST(CallFromWordsTest, ChecksNameCountAndKindsAgainstTheTable) {
    CodePage cp = GbkCodePage();
    // The rows cover the checks in turn: method name, argument count, kind, then code page. The
    // PIN row expects a message without the character, while the row for WebHashData expects one
    // that goes on to name it.
    struct Case {
        const char* method;
        std::vector<std::string> words;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"WebKeyExist", {}, nullptr},
        {"webkeyexist", {}, nullptr},
        {"WebRegisterKey", {"alice", "1234", "false", ""}, nullptr},
        {"WebNoSuch", {}, "unknown method 'WebNoSuch'"},
        {"WebVerifyPin", {}, "WebVerifyPin takes 1 argument, 0 given: WebVerifyPin strKeyPin"},
        {"WebKeyExist", {"x"}, "WebKeyExist takes 0 arguments, 1 given"},
        {"WebRegisterKey",
         {"alice", "1234", "maybe", ""},
         "argument 3 of WebRegisterKey (bJni) must be a boolean"},
        {"WebVerifyPin",
         {"\xF0\x9F\x98\x80"},
         "argument 1 of WebVerifyPin (strKeyPin) holds a character that code page GBK cannot "
         "carry (a PIN is not shown)"},
        {"WebHashData",
         {"\xF0\x9F\x98\x80"},
         "argument 1 of WebHashData (pHashData): the character"},
    };
    for (const Case& c : cases) {
        CallOrError r = CallFromWords(c.method, c.words, cp);
        if (c.error == nullptr) {
            // Must stop the test here, since the next line reads the call.
            ASSERT_TRUE(r.call) << c.method << ": " << r.error;
            EXPECT_EQ(r.call->args.size(), c.words.size());
        } else {
            EXPECT_FALSE(r.call) << c.method;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.method << ": " << r.error;
        }
    }
}

TEST(CallFromWordsTest, ConvertsTextAndPassesBooleansAsScriptsDo) {
    CodePage cp = GbkCodePage();
    // One call covers both conversions: the name goes from UTF-8 to GBK bytes, and the word "yes"
    // becomes the integer -1.
    CallOrError r = CallFromWords("WebRegisterKey", {LOGIN_UTF8, "12", "yes", ""}, cp);
    ASSERT_TRUE(r.call) << r.error;
    EXPECT_STREQ(r.call->method->name, "WebRegisterKey");
    EXPECT_EQ(std::get<std::string>(r.call->args[0]), LOGIN_GBK);
    // The boolean is held as a 32-bit integer; if it were kept as text, std::get would throw.
    EXPECT_EQ(std::get<std::int32_t>(r.call->args[2]), -1);
}

TEST(CallFromJsonTest, ErrorsDoNotEchoAMistypedPin) {
    // The new PIN is given as a number, so it fails the check for a string. The error may name the
    // kind it found but not the digits.
    CallOrError r =
        CallFromJson(nlohmann::json::parse(R"(["WebChangeUserPin", "1", 987654])"), GbkCodePage());
    EXPECT_FALSE(r.call);
    EXPECT_EQ(r.error.find("987654"), std::string::npos) << r.error;
}

TEST(CallFromJsonTest, CodePageErrorsShowNeitherCharacterNorPlaceOfAPin) {
    CodePage cp = GbkCodePage();
    // This character has no GBK bytes, so each call below fails at conversion, after its name,
    // count and kinds have passed.
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The secret sits in a different position from method to method. The braces build JSON arrays,
    // not objects, because the elements are not themselves name and value pairs.
    const nlohmann::json pinLines[] = {
        {"WebVerifyPin", "12" + emoji},
        {"WebChangeUserPin", "1234", "9" + emoji},
        {"Web3DesCrypt", "data", "12" + emoji},
        {"WebRegisterKey", "alice", "12" + emoji, false, ""},
    };
    for (const nlohmann::json& line : pinLines) {
        CallOrError r = CallFromJson(line, cp);
        ASSERT_FALSE(r.call) << line[0];
        EXPECT_NE(r.error.find("code page GBK"), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find(emoji), std::string::npos) << r.error;
        // A byte position would tell how much of the PIN comes before the bad character.
        EXPECT_EQ(r.error.find("byte"), std::string::npos) << r.error;
    }
    // Other text still names what it could not convert.
    CallOrError name = CallFromJson({"WebHashData", emoji}, cp);
    EXPECT_NE(name.error.find("byte"), std::string::npos);
    CallOrError user = CallFromJson({"WebRegisterKey", emoji, "1234", false, ""}, cp);
    // The same method as in the last PIN row, but the failing argument is the user name, so the
    // rule goes by argument and not by method.
    EXPECT_NE(user.error.find(emoji), std::string::npos) << user.error;
}

TEST(CallFromJsonTest, AnAbsurdArgumentIsDescribedNotWrittenOut) {
    // A parsed value can reach the call layer without passing the text checks
    // (the browser bridge parses whole messages): nested a hundred thousand
    // deep, it must still only be named.
    nlohmann::json deep = nlohmann::json::array();
    // Each round moves the value built so far into a new array, so no level is ever copied.
    for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
    struct Case {
        nlohmann::json arg;
        const char* says;
    } cases[] = {
        {std::move(deep), "not an array"},
        {nlohmann::json::object({{"a", 1}}), "not an object"},
        {std::string(1000, 'x'), "not a string of 1000 bytes"},
        {"maybe", "not 'maybe'"},
        {2.5, "not 2.5"},
    };
    // Not const, so that the argument can be moved out of the row; copying the deep one would
    // recurse once for each level.
    for (Case& c : cases) {
        CallOrError r = CallFromJson({"WebShowInternalMsg", std::move(c.arg)}, GbkCodePage());
        EXPECT_FALSE(r.call);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error.substr(0, 200);
        // The limit is well below the 1000-byte string, so a message that quoted the argument in
        // full would fail here.
        EXPECT_LT(r.error.size(), 200u);
    }
}

TEST(CallFromJsonTest, ChecksShapeAndKinds) {
    CodePage cp = GbkCodePage();
    struct Case {
        const char* line;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"(["WebShowInternalMsg", false])", nullptr},
        {R"(["WebShowInternalMsg", 0])", nullptr},
        {R"(["WebShowInternalMsg", "off"])", nullptr},
        {R"(["WebRegisterKey", "alice", "1234", true, ""])", nullptr},
        {R"({"call": "WebKeyExist"})", "must be a JSON array that starts with a method name"},
        {R"([])", "must be a JSON array"},
        {R"([42])", "must be a JSON array"},
        {R"(["Nope"])", "unknown method 'Nope'"},
        {R"(["WebVerifyPin"])", "WebVerifyPin takes 1 argument, 0 given"},
        {R"(["WebVerifyPin", 1234])",
         "argument 1 of WebVerifyPin (strKeyPin) must be a string, not a number"},
        {R"(["WebShowInternalMsg", 1.5])", "(ShowMsg) must be a boolean"},
        {R"(["WebShowInternalMsg", null])", "(ShowMsg) must be a boolean"},
        {R"(["WebVerifyPin", "a\u0000b"])", "zero character"},
        {R"(["WebShowInternalMsg", "0\u0000xyz"])", "(ShowMsg) must be a boolean"},
    };
    for (const Case& c : cases) {
        // Booleans may come as JSON true or false, as an integer or as one of the known words; 1.5
        // and null are refused.
        CallOrError r = CallFromJson(nlohmann::json::parse(c.line), cp);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.call) << c.line << ": " << r.error;
        } else {
            EXPECT_FALSE(r.call) << c.line;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << ": " << r.error;
        }
    }
}

TEST(WipeTest, StringsAreZeroedInTheirOwnBuffers) {
    // In libstdc++ a string of up to 15 bytes lives inside the object and a longer one on the
    // heap, so these sizes cover both places and the border.
    for (std::size_t size : {4u, 15u, 100u}) {
        std::string pin(size, '7');
        // Address and capacity are noted before the wipe, because afterwards the string alone
        // could not show that it kept its buffer.
        const char* buffer = pin.data();
        const std::size_t capacity = pin.capacity();
        Wipe(pin);
        EXPECT_TRUE(pin.empty());
        EXPECT_EQ(pin.data(), buffer) << "wiped where it was, not moved";
        // Compares the whole capacity and not just the old length, so bytes past the end of the
        // text count too.
        EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0')) << size;
    }
    nlohmann::json call =
        nlohmann::json::parse(R"(["WebChangeUserPin", "1234", ["5678", {"k": "9999"}]])");
    WipeJsonStrings(call);
    // Strings at each depth are emptied, the method name among them, while the object key "k" and
    // the structure stay.
    EXPECT_EQ(call.dump(), R"(["","",["",{"k":""}]])");
}

}  // namespace
}  // namespace ordelin::scripting
