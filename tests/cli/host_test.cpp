// The command-line host's own logic, with a stand-in control: one call from
// the command line's words, and the JSON script runner.
#include "cli/host.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <sstream>

#include "scripting/codepage.h"
#include "tests/support/gbk.h"

namespace ordelin::cli {
namespace {

using scripting::Call;
using scripting::CodePage;
using scripting::RecordingMessageBox;

using testsupport::GbkCodePage;
using testsupport::LOGIN_GBK;
using testsupport::LOGIN_UTF8;

// A stand-in for the control: answers from the call's name, shows a box for
// WebVerifyPin and prints for WebGet_IDEID, as the real one may.
struct FakeControl {
    RecordingMessageBox ownBox;
    std::ostringstream ownDiagnostics;
    // Points at the fake's own box until RunLines aims it at the runner's. RunOneCallTest never
    // repoints it, so boxes and diagnostics there stay inside the fake.
    IMessageBox* box = &ownBox;
    std::ostream* diagnostics = &ownDiagnostics;
    std::vector<std::string> calls;
    Value Invoke(const Call& c) {
        // Logged before the answer is chosen, so a name missing from calls proves that its line
        // was refused before the control was reached.
        calls.push_back(c.method->name);
        std::string name = c.method->name;
        if (name == "WebVerifyPin") {
            // Both texts go out as GBK bytes, while the tests expect UTF-8, so a missing
            // conversion shows up. The final true comes back as "owner" in the JSON message.
            box->Show("\xCA\xE4\xC8\xEB", "Tovaris" + LOGIN_GBK, true);  // "输入"
            return std::int32_t{1};
        }
        if (name == "WebGet_IDEID") {
            *diagnostics << "Error, HRESULT = -1\nCom error = x\n";
            return std::string("ID");
        }
        // 0xFF cannot start a GBK character, so turning this result into text has to fail.
        if (name == "WebGetUserData") return std::string("\xFF\xFF");  // not GBK
        // Echoes the first argument, so a name sent in a script has to survive the way in and the
        // way out to compare equal. std::get throws if the argument is not a string.
        if (name == "WebGetUserName") return std::get<std::string>(c.args[1 - 1]);
        // An empty Value stands for a method without a result: null in the JSON, no output at all
        // from RunOneCall.
        if (name == "WebShowInternalMsg") return Value{};
        return std::int32_t{7};
    }
};

// Runs a script over string streams and parses each output line by itself; a line that is not JSON
// makes parse throw and fails the test. The fake's box and diagnostics are aimed at the runner,
// which lives only for this call, so afterwards a test reads nothing but fake.calls.
std::vector<nlohmann::json> RunLines(FakeControl& fake, const std::string& script, int* status,
                                     std::size_t maxLineBytes = MAX_SCRIPT_LINE_BYTES) {
    CodePage cp = GbkCodePage();
    std::istringstream in(script);
    std::ostringstream out;
    scripting::ScriptRunner runner(cp);
    fake.box = &runner.MessageBox();
    fake.diagnostics = &runner.Diagnostics();
    *status = RunScript(
        in, out, runner, [&](const Call& c) { return fake.Invoke(c); }, maxLineBytes);
    std::vector<nlohmann::json> objects;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// Seven lines go in and six objects come out, because the blank third line gives no answer. The
// fourth line ends in CR LF and must still parse.
TEST(RunScriptTest, AnswersEachLineAndGoesOnAfterBadOnes) {
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake,
                        "[\"WebKeyExist\"]\n"
                        "not json\n"
                        "\n"
                        "[\"WebVerifyPin\", \"1\"]\r\n"
                        "[\"WebVerifyPin\"]\n"
                        "[\"WebShowInternalMsg\", false]\n"
                        "[\"WebGetUserName\", \"" +
                            LOGIN_UTF8 + "\"]\n",
                        &status);
    // Two bad lines are enough for the failed status, although the lines after them ran.
    EXPECT_EQ(status, EXIT_FAILED);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], nlohmann::json::parse(R"({"call":"WebKeyExist","result":7,"messages":[]})"));
    EXPECT_EQ(out[1]["line"], 2);
    EXPECT_EQ(out[1]["error"], "the line is not valid JSON");
    EXPECT_EQ(out[2]["call"], "WebVerifyPin");
    EXPECT_EQ(out[2]["result"], 1);
    ASSERT_EQ(out[2]["messages"].size(), 1u);
    EXPECT_EQ(out[2]["messages"][0]["caption"], "Tovaris" + LOGIN_UTF8);
    EXPECT_EQ(out[2]["messages"][0]["text"], "\xE8\xBE\x93\xE5\x85\xA5");  // "输入"
    EXPECT_EQ(out[2]["messages"][0]["owner"], true);
    EXPECT_EQ(out[3]["line"], 5);
    EXPECT_EQ(out[3]["call"], "WebVerifyPin");
    EXPECT_TRUE(out[4]["result"].is_null());
    EXPECT_EQ(out[5]["result"], LOGIN_UTF8);
    // Four calls for six answers: the line that is not JSON and the WebVerifyPin without its
    // argument never reach the control.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"WebKeyExist", "WebVerifyPin",
                                                    "WebShowInternalMsg", "WebGetUserName"}));
}

TEST(RunScriptTest, OverlongAndZeroByteLinesAreRefusedAndTheScriptGoesOn) {
    FakeControl fake;
    int status = 0;
    const std::string longLine = "[\"WebHashData\", \"" + std::string(10000, 'a') + "\"]";
    auto out = RunLines(fake,
                        longLine + "\n" +                                              // 1
                            "[\"WebHashData\", \"" + std::string(40, 'b') + "\"]\n" +  // 2
                            std::string("[\"WebKeyExist\"]\0x\n", 18) +                // 3
                            "[\"WebKeyExist\"]\n" +                                    // 4
                            longLine,  // 5, no newline
                        &status, 64);
    EXPECT_EQ(status, EXIT_FAILED);
    ASSERT_EQ(out.size(), 5u);
    // One object for the whole long line: its remainder must be skipped up to the newline, not
    // read as further lines.
    EXPECT_EQ(out[0],
              nlohmann::json::parse(R"({"line":1,"error":"the line is longer than 64 bytes"})"));
    EXPECT_EQ(out[1]["call"], "WebHashData");
    EXPECT_EQ(out[2]["line"], 3);
    EXPECT_NE(out[2]["error"].get<std::string>().find("zero byte"), std::string::npos);
    EXPECT_EQ(out[3]["result"], 7);
    EXPECT_EQ(out[4]["line"], 5);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"WebHashData", "WebKeyExist"}));
}

// Lines are read in pieces of a few kilobytes: what runs is each line whole,
// up to and including one of exactly the limit, and a last line without its
// newline too.
TEST(RunScriptTest, LinesRunWholeUpToTheLimitAcrossTheReadPieces) {
    constexpr std::size_t LIMIT = 10000;
    // A call padded with spaces to n bytes.
    auto call = [](const std::string& name, std::size_t n) {
        const std::string head = "[\"" + name + "\"", tail = "]";
        // The padding sits between the name and the closing bracket, where JSON allows spaces. n
        // must be at least head plus tail, or the unsigned subtraction wraps; the shortest length
        // used is 4094.
        return head + std::string(n - head.size() - tail.size(), ' ') + tail;
    };
    std::string script;
    // The lengths sit just below, at and above 4096, and around 8192, where a read in pieces could
    // lose or double a byte. The last is exactly the limit, which is still allowed.
    const std::size_t lengths[] = {4094, 4095, 4096, 4097, 8191, 8192, LIMIT};
    for (std::size_t n : lengths) script += call("WebKeyExist", n) + "\n";
    script += call("WebHashData", LIMIT + 1) + "\n";  // refused
    script += call("WebGetErrorCode", LIMIT);         // the last line, no newline
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake, script, &status, LIMIT);
    EXPECT_EQ(status, EXIT_FAILED);
    ASSERT_EQ(out.size(), 9u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(out[i]["result"], 7) << "line " << i + 1;
    EXPECT_EQ(out[7],
              nlohmann::json::parse(R"({"line":8,"error":"the line is longer than 10000 bytes"})"));
    EXPECT_EQ(out[8]["call"], "WebGetErrorCode");
    // Seven padded lines and the last one run; the line of 10001 bytes does not, so there are nine
    // answers but eight calls.
    EXPECT_EQ(fake.calls.size(), 8u);
    EXPECT_EQ(fake.calls.back(), "WebGetErrorCode");
}

TEST(RunScriptTest, PrintedDiagnosticsStayOutOfTheJsonStream) {
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake, "[\"WebGet_IDEID\"]\n[\"WebKeyExist\"]\n", &status);
    EXPECT_EQ(status, EXIT_RAN);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["result"], "ID");
    EXPECT_EQ(out[0]["stdout"],
              nlohmann::json::parse(R"(["Error, HRESULT = -1", "Com error = x"])"));
    // Diagnostics belong to the call that printed them: the key is absent from the next answer,
    // not an empty array.
    EXPECT_FALSE(out[1].contains("stdout"));
}

TEST(RunScriptTest, ResultThatIsNotTextIsAnErrorWithItsBytes) {
    FakeControl fake;
    int status = 0;
    auto out = RunLines(fake, "[\"WebGetUserData\"]\n", &status);
    EXPECT_EQ(status, EXIT_FAILED);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]["result"].is_null());
    // The two raw bytes are given in hexadecimal, so a result that cannot be shown as text is not
    // lost.
    EXPECT_EQ(out[0]["result_hex"], "FFFF");
    EXPECT_NE(out[0]["error"].get<std::string>().find("not valid GBK"), std::string::npos);
}

TEST(RunOneCallTest, PrintsResultOrUsageError) {
    CodePage cp = GbkCodePage();
    FakeControl fake;
    auto invoke = [&](const Call& c) { return fake.Invoke(c); };
    struct Case {
        const char* method;
        std::vector<std::string> words;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"WebKeyExist", {}, EXIT_RAN, "7\n", ""},
        {"WebShowInternalMsg", {"0"}, EXIT_RAN, "", ""},
        {"WebGetUserData", {}, EXIT_FAILED, "", "its bytes in hex: FFFF"},
        {"Bogus", {}, EXIT_USAGE, "", "unknown method 'Bogus'"},
        {"WebVerifyPin", {"1", "2"}, EXIT_USAGE, "", "takes 1 argument, 2 given"},
    };
    // An empty err is found in every string, so the rows that have one check the status and stdout
    // only.
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(RunOneCall(c.method, c.words, cp, invoke, out, err), c.status) << c.method;
        EXPECT_EQ(out.str(), c.out) << c.method;
        EXPECT_NE(err.str().find(c.err), std::string::npos) << c.method << ": " << err.str();
    }
}

TEST(SplitCommandLineTest, OptionsEndAtTheMethod) {
    struct Case {
        std::vector<const char*> argv;
        // Index just past the last word that belongs to the options.
        int optionsEnd;
        // Index of the method's name. It differs from optionsEnd only when "--" stands between
        // them: in the row with 1 and 2, the "--" at index 1 belongs to neither side.
        int wordsBegin;
    } cases[] = {
        {{"ordelin", "WebVerifyPin", "1234"}, 1, 1},
        {{"ordelin", "--codepage", "GBK", "WebVerifyPin", "--codepage"}, 3, 3},
        {{"ordelin", "--codepage=GBK", "WebKeyExist"}, 2, 2},
        {{"ordelin", "--codepage", "-x", "WebKeyExist"}, 3, 3},
        {{"ordelin", "--script"}, 2, 2},
        {{"ordelin", "--script", "-", "WebKeyExist"}, 3, 3},
        {{"ordelin", "--script", "file.jsonl"}, 3, 3},
        {{"ordelin", "--script", "--codepage", "GBK"}, 4, 4},
        {{"ordelin", "--", "WebHashData", "-x"}, 1, 2},
        {{"ordelin", "--help"}, 2, 2},
        {{"ordelin", "WebHashData", "--help"}, 1, 1},
    };
    // Options after the method are the method's own words, as with the second --codepage.
    // --codepage takes the next word even when it is "-x", but --script takes only "-" or a word
    // without a dash, so "--script --codepage GBK" is two options and ends at 4.
    for (const Case& c : cases) {
        CommandLineSplit split = SplitCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(split.optionsEnd, c.optionsEnd) << c.argv.size() << " " << c.argv.back();
        EXPECT_EQ(split.wordsBegin, c.wordsBegin) << c.argv.size() << " " << c.argv.back();
    }
}

TEST(NoCoreDumpsTest, TheProcessIsNotDumpableWhileItLasts) {
    // Asserted first, because in a process that is already not dumpable the checks below would
    // prove nothing.
    ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    {
        NoCoreDumps guard;
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    }
    // The end of the guard's scope must bring the old state back, not only drop the guard.
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

TEST(StreamMessageBoxTest, WritesCaptionAndTextAsUtf8) {
    CodePage cp = GbkCodePage();
    std::ostringstream err;
    StreamMessageBox box(err, cp);
    // Show takes the text first and the caption second; the written line has them the other way
    // round, with the caption in brackets.
    box.Show("\xCA\xE4\xC8\xEB", "Tovaris" + LOGIN_GBK, false);
    EXPECT_EQ(err.str(), "[Tovaris" + LOGIN_UTF8 + "] \xE8\xBE\x93\xE5\x85\xA5\n");
}

}  // namespace
}  // namespace ordelin::cli
