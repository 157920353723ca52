// The command-line host's own logic, without a control: code-page conversion,
// argument checking against the method table, and the JSON script runner.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/call.h"
#include "cli/codepage.h"
#include "cli/host.h"

namespace ordelin::cli {
namespace {

// EXPECT is used because the ASSERT macros return from the enclosing function without a value,
// which a function returning a CodePage cannot do.
CodePage Gbk() {
    std::string error;
    auto cp = CodePage::Open("GBK", &error);
    EXPECT_TRUE(cp) << error;
    return std::move(*cp);
}

// "登录" in UTF-8 and in GBK.
const std::string kLoginUtf8 = "\xE7\x99\xBB\xE5\xBD\x95";
// The two characters take six bytes in UTF-8 but four here, so a converter that passed bytes
// through unchanged would fail the comparisons.
const std::string kLoginGbk = "\xB5\xC7\xC2\xBC";

TEST(CodePageTest, ConvertsBothWaysWithoutLoss) {
    CodePage cp = Gbk();
    std::string ansi, utf8, error;
    ASSERT_TRUE(cp.ToAnsi("Tovaris" + kLoginUtf8, &ansi, &error)) << error;
    EXPECT_EQ(ansi, "Tovaris" + kLoginGbk);
    // The input is the output of the step before, which makes this a full round trip.
    ASSERT_TRUE(cp.ToUtf8(ansi, &utf8, &error)) << error;
    EXPECT_EQ(utf8, "Tovaris" + kLoginUtf8);
    // The output string still holds the text converted above, so an empty result shows that the
    // converter replaces the output and does not append to it.
    ASSERT_TRUE(cp.ToAnsi("", &ansi, &error));
    EXPECT_EQ(ansi, "");
}

TEST(CodePageTest, RefusesWhatItCannotConvertAndSaysWhy) {
    CodePage cp = Gbk();
    // The flag chooses the direction, and mentions is a fragment that the error must contain. The
    // truncated case is the first two bytes of a three-byte character, and the lone lead byte is
    // the first half of a GBK pair.
    struct Case {
        const char* what;
        std::string input;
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
        // None of the inputs contains a question mark, so one in the output could only be a
        // replacement character put in by the converter.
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
    // The input is valid UTF-8, so the refusal comes from the code page, which has no Chinese
    // characters.
    EXPECT_FALSE(latin1->ToAnsi(kLoginUtf8, &ansi, &error));

    EXPECT_FALSE(CodePage::Open("NO-SUCH-CODEPAGE", &error));
    EXPECT_NE(error.find("unknown code page 'NO-SUCH-CODEPAGE'"), std::string::npos);
}

TEST(ParseBoolTest, WordsAndIntegers) {
    // Every nonzero integer gives -1, the value COM uses for true: "7" does, and so does "0x10",
    // which is 16. The whole word must be used up, so "1x" and " 1" give no value, and neither
    // does a number too large to hold. An empty word is not taken as false.
    struct Case {
        const char* word;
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
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseBool(c.word), c.value) << "'" << c.word << "'";
}

TEST(CallFromWordsTest, ChecksNameCountAndKindsAgainstTheTable) {
    CodePage cp = Gbk();
    // The error is a fragment of the expected message. Method names match without regard to case,
    // and arguments are counted from 1 in messages, so "maybe" at index 2 is reported as argument
    // 3. The empty last word of WebRegisterKey counts as an argument and makes up its four.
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
         "argument 1 of WebVerifyPin (strKeyPin): the character"},
    };
    for (const Case& c : cases) {
        CallOrError r = CallFromWords(c.method, c.words, cp);
        if (c.error == nullptr) {
            // ASSERT ends the test here, since the next line reads through r.call and needs it to
            // be set.
            ASSERT_TRUE(r.call) << c.method << ": " << r.error;
            EXPECT_EQ(r.call->args.size(), c.words.size());
        } else {
            EXPECT_FALSE(r.call) << c.method;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.method << ": " << r.error;
        }
    }
}

TEST(CallFromWordsTest, ConvertsTextAndPassesBooleansAsScriptsDo) {
    CodePage cp = Gbk();
    CallOrError r = CallFromWords("WebRegisterKey", {kLoginUtf8, "12", "yes", ""}, cp);
    ASSERT_TRUE(r.call) << r.error;
    EXPECT_STREQ(r.call->method->name, "WebRegisterKey");
    // std::get throws when the variant holds another type, so this checks the kind of the argument
    // along with its bytes.
    EXPECT_EQ(std::get<std::string>(r.call->args[0]), kLoginGbk);
    EXPECT_EQ(std::get<std::int32_t>(r.call->args[2]), -1);
}

TEST(CallFromJsonTest, ErrorsDoNotEchoAMistypedPin) {
    // The PIN is given as a JSON number and refused for its kind. The message may name the
    // argument and the kind, but repeating the value would put the PIN into the output.
    CallOrError r =
        CallFromJson(nlohmann::json::parse(R"(["WebChangeUserPin", "1", 987654])"), Gbk());
    EXPECT_FALSE(r.call);
    EXPECT_EQ(r.error.find("987654"), std::string::npos) << r.error;
}

TEST(CallFromJsonTest, ChecksShapeAndKinds) {
    CodePage cp = Gbk();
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
    };
    // The parse must succeed here, so these rows cover well-formed JSON with the wrong content;
    // malformed lines are the script runner's concern and are tested below.
    for (const Case& c : cases) {
        CallOrError r = CallFromJson(nlohmann::json::parse(c.line), cp);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.call) << c.line << ": " << r.error;
        } else {
            EXPECT_FALSE(r.call) << c.line;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << ": " << r.error;
        }
    }
}

// A stand-in for the control: answers from the call's name, shows a box for
// WebVerifyPin and prints for WebGet_IDEID, as the real one may.
struct FakeControl {
    RecordingMessageBox box;
    // RunScript is handed this stream and moves whatever a call wrote to it into that call's
    // answer.
    std::ostringstream diagnostics;
    // Records only the calls that got past argument checking, so a test can prove that a refused
    // line never reached the control.
    std::vector<std::string> calls;
    Value Invoke(const Call& c) {
        calls.push_back(c.method->name);
        std::string name = c.method->name;
        if (name == "WebVerifyPin") {
            // Text comes first and caption second, both in GBK, so the runner has to convert them
            // before they can go into JSON.
            box.Show("\xCA\xE4\xC8\xEB", "Tovaris" + kLoginGbk, true);  // "输入"
            return std::int32_t{1};
        }
        if (name == "WebGet_IDEID") {
            // Two lines are printed in a single write, which makes the runner split them itself.
            diagnostics << "Error, HRESULT = -1\nCom error = x\n";
            return std::string("ID");
        }
        if (name == "WebGetUserData") return std::string("\xFF\xFF");  // not GBK
        // The argument is handed back unchanged, so a name passes through both conversions: UTF-8
        // to GBK on the way in and GBK to UTF-8 on the way out.
        if (name == "WebGetUserName") return std::get<std::string>(c.args[1 - 1]);
        // An empty Value stands for a method without a result: script mode reports it as null, and
        // a single call prints nothing for it.
        if (name == "WebShowInternalMsg") return Value{};
        return std::int32_t{7};
    }
};

std::vector<nlohmann::json> RunLines(FakeControl& fake, const std::string& script, int* status) {
    CodePage cp = Gbk();
    std::istringstream in(script);
    std::ostringstream out;
    *status = RunScript(in, out, cp, fake.box, fake.diagnostics,
                        [&](const Call& c) { return fake.Invoke(c); });
    std::vector<nlohmann::json> objects;
    std::istringstream lines(out.str());
    // The parser throws on anything that is not JSON, so a stray line in the output fails the test
    // that caused it.
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

TEST(RunScriptTest, AnswersEachLineAndGoesOnAfterBadOnes) {
    FakeControl fake;
    int status = 0;
    // Seven lines go in and six answers come out, because the blank third line is skipped. The
    // fourth line ends in a carriage return and newline, and must run all the same.
    auto out = RunLines(fake,
                        "[\"WebKeyExist\"]\n"
                        "not json\n"
                        "\n"
                        "[\"WebVerifyPin\", \"1\"]\r\n"
                        "[\"WebVerifyPin\"]\n"
                        "[\"WebShowInternalMsg\", false]\n"
                        "[\"WebGetUserName\", \"" +
                            kLoginUtf8 + "\"]\n",
                        &status);
    // One refused line is enough for a failing status, even though the valid lines after it ran.
    EXPECT_EQ(status, kExitFailed);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], nlohmann::json::parse(R"({"call":"WebKeyExist","result":7,"messages":[]})"));
    EXPECT_EQ(out[1]["line"], 2);
    EXPECT_EQ(out[1]["error"], "the line is not valid JSON");
    EXPECT_EQ(out[2]["call"], "WebVerifyPin");
    EXPECT_EQ(out[2]["result"], 1);
    ASSERT_EQ(out[2]["messages"].size(), 1u);
    EXPECT_EQ(out[2]["messages"][0]["caption"], "Tovaris" + kLoginUtf8);
    EXPECT_EQ(out[2]["messages"][0]["text"], "\xE8\xBE\x93\xE5\x85\xA5");  // "输入"
    EXPECT_EQ(out[2]["messages"][0]["owner"], true);
    EXPECT_EQ(out[3]["line"], 5);
    EXPECT_EQ(out[3]["call"], "WebVerifyPin");
    EXPECT_TRUE(out[4]["result"].is_null());
    EXPECT_EQ(out[5]["result"], kLoginUtf8);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"WebKeyExist", "WebVerifyPin",
                                                    "WebShowInternalMsg", "WebGetUserName"}));
}

TEST(RunScriptTest, PrintedDiagnosticsStayOutOfTheJsonStream) {
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake, "[\"WebGet_IDEID\"]\n[\"WebKeyExist\"]\n", &status);
    EXPECT_EQ(status, kExitRan);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["result"], "ID");
    EXPECT_EQ(out[0]["stdout"],
              nlohmann::json::parse(R"(["Error, HRESULT = -1", "Com error = x"])"));
    // The text printed by the first call must not carry over, and the member is left out
    // altogether when a call prints nothing.
    EXPECT_FALSE(out[1].contains("stdout"));
}

TEST(RunScriptTest, ResultThatIsNotTextIsAnErrorWithItsBytes) {
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake, "[\"WebGetUserData\"]\n", &status);
    EXPECT_EQ(status, kExitFailed);
    ASSERT_EQ(out.size(), 1u);
    // On a non-const object operator[] adds a missing member as null, so this holds both for an
    // explicit null and for no result member.
    EXPECT_TRUE(out[0]["result"].is_null());
    EXPECT_EQ(out[0]["result_hex"], "FFFF");
    EXPECT_NE(out[0]["error"].get<std::string>().find("not valid GBK"), std::string::npos);
}

TEST(RunOneCallTest, PrintsResultOrUsageError) {
    CodePage cp = Gbk();
    FakeControl fake;
    auto invoke = [&](const Call& c) { return fake.Invoke(c); };
    // The out text is compared exactly, while err is a fragment and an empty one matches anything.
    // The usage status means that the call was refused before it was made; the failed status means
    // that it ran but its result could not be written as text.
    struct Case {
        const char* method;
        std::vector<std::string> words;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"WebKeyExist", {}, kExitRan, "7\n", ""},
        {"WebShowInternalMsg", {"0"}, kExitRan, "", ""},
        {"WebGetUserData", {}, kExitFailed, "", "its bytes in hex: FFFF"},
        {"Bogus", {}, kExitUsage, "", "unknown method 'Bogus'"},
        {"WebVerifyPin", {"1", "2"}, kExitUsage, "", "takes 1 argument, 2 given"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(RunOneCall(c.method, c.words, cp, invoke, out, err), c.status) << c.method;
        EXPECT_EQ(out.str(), c.out) << c.method;
        EXPECT_NE(err.str().find(c.err), std::string::npos) << c.method << ": " << err.str();
    }
}

TEST(StreamMessageBoxTest, WritesCaptionAndTextAsUtf8) {
    CodePage cp = Gbk();
    std::ostringstream err;
    StreamMessageBox box(err, cp);
    // The owner flag is false here and leaves no trace in the line written: only the caption in
    // brackets and the text appear.
    box.Show("\xCA\xE4\xC8\xEB", "Tovaris" + kLoginGbk, false);
    EXPECT_EQ(err.str(), "[Tovaris" + kLoginUtf8 + "] \xE8\xBE\x93\xE5\x85\xA5\n");
}

}  // namespace
}  // namespace ordelin::cli
