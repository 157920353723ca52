// One call's reply object, as every scripting host gets it from a runner.
#include "scripting/script_runner.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tests/support/gbk.h"

namespace ordelin::scripting {
namespace {

using testsupport::GbkCodePage;

// Runs single calls through a ScriptRunner with small invoker functions in place of a control, and
// compares the reply objects as text. RunLine parses a line and RunCall takes a parsed value; both
// check the call before the invoker sees it. While it runs, the invoker may show message boxes and
// print lines, which the runner collects into that call's reply. Refusals and exceptions become
// error replies, and ParseCallText is tested directly on hostile shapes of text.
TEST(ScriptRunnerTest, ReplyCarriesResultBoxesAndPrintedLines) {
    CodePage cp = GbkCodePage();
    ScriptRunner runner(cp);
    auto invoke = [&](const Call& c) -> Value {
        // The caption and text are given as GBK bytes and appear in the reply as UTF-8.
        runner.MessageBox().Show("\xCA\xE4\xC8\xEB", "T", false);  // "输入"
        runner.Diagnostics() << "first\nsecond\n";
        // Returns the name from the method table, which shows that "webkeyexist" was resolved to
        // WebKeyExist before the call.
        return std::string(c.method->name);
    };
    Reply r = runner.RunLine(R"(["webkeyexist"])", invoke);
    EXPECT_EQ(r.outcome, Outcome::Ran);
    // Comparing the dump fixes the order of the keys as well as their values.
    EXPECT_EQ(r.object.dump(), R"({"call":"WebKeyExist","result":"WebKeyExist",)"
                               R"("messages":[{"caption":"T","text":")"
                               "\xE8\xBE\x93\xE5\x85\xA5"
                               R"(","owner":false}],)"
                               R"("stdout":["first","second"]})");

    // The next call starts with no boxes or printed lines of the last one.
    r = runner.RunCall(nlohmann::json::array({"WebKeyExist"}),
                       [](const Call&) -> Value { return std::int32_t{3}; });
    // Without printed lines the "stdout" key is left out, but "messages" stays as an empty array.
    EXPECT_EQ(r.object.dump(), R"({"call":"WebKeyExist","result":3,"messages":[]})");
}

TEST(ScriptRunnerTest, RefusedCallsAreNeverInvoked) {
    CodePage cp = GbkCodePage();
    ScriptRunner runner(cp);
    // Counts over all cases, so one stray invocation is enough to fail the test.
    int calls = 0;
    auto invoke = [&](const Call&) -> Value {
        ++calls;
        return std::int32_t{0};
    };
    struct Case {
        const char* line;
        // Text that does not parse has no method name to give back, so only the second reply has a
        // "call" key.
        const char* reply;
    } cases[] = {
        {"not json", R"({"error":"the line is not valid JSON"})"},
        {R"(["WebVerifyPin"])",
         R"({"call":"WebVerifyPin","error":"WebVerifyPin takes 1 argument, 0 given: )"
         R"(WebVerifyPin strKeyPin"})"},
    };
    for (const Case& c : cases) {
        Reply r = runner.RunLine(c.line, invoke);
        EXPECT_EQ(r.outcome, Outcome::Refused) << c.line;
        EXPECT_EQ(r.object.dump(), c.reply) << c.line;
    }
    EXPECT_EQ(calls, 0);
}

TEST(ScriptRunnerTest, AnInvokerThatThrowsGivesAnErrorReply) {
    CodePage cp = GbkCodePage();
    ScriptRunner runner(cp);
    for (int kind = 0; kind < 3; ++kind) {
        Reply r = runner.RunLine(R"(["WebKeyExist"])", [kind](const Call&) -> Value {
            if (kind == 0) throw std::bad_alloc();
            if (kind == 1) throw std::runtime_error("boom");
            // Not derived from std::exception, so only a handler for everything can turn it into a
            // reply.
            throw 42;
        });
        EXPECT_EQ(r.outcome, Outcome::Refused) << kind;
        EXPECT_TRUE(r.object.contains("error")) << kind;
    }
}

TEST(ParseCallTextTest, RefusesZeroBytesAndDeepNestingWithoutRecursion) {
    // Far above the limit of 32, and deep enough that a parser calling itself for each level might
    // run out of stack.
    const std::size_t deep = 60000;
    struct Case {
        // The rows with a zero byte pass an explicit length, or the string would end there.
        // Brackets inside a JSON string do not count as nesting, and an escaped quote does not end
        // that string.
        std::string text;
        const char* error;  // nullptr: parsed
    } cases[] = {
        {R"(["WebHashData", "[[[[{{{{"])", nullptr},
        {R"(["WebHashData", "\"[[[["])", nullptr},
        {std::string(MAX_CALL_NESTING, '[') + std::string(MAX_CALL_NESTING, ']'), nullptr},
        {std::string(MAX_CALL_NESTING + 1, '[') + std::string(MAX_CALL_NESTING + 1, ']'),
         "deeper than 32 levels"},
        {"[\"WebShowInternalMsg\", " + std::string(deep, '[') + std::string(deep, ']') + "]",
         "deeper than 32 levels"},
        {std::string(deep, '{'), "deeper than 32 levels"},
        {std::string("[\"WebKeyExist\"]\0garbage", 24), "zero byte"},
        {std::string("[\"WebVerifyPin\", \"12\0\"]", 22), "zero byte"},
        {"[1,", "not valid JSON"},
    };
    for (const Case& c : cases) {
        nlohmann::json value;
        std::string error;
        const bool ok = ParseCallText(c.text, &value, &error);
        // Keeps failure messages short when the text is tens of thousands of brackets.
        const std::string label = c.text.substr(0, 40);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << label << ": " << error;
        } else {
            EXPECT_FALSE(ok) << label;
            EXPECT_NE(error.find(c.error), std::string::npos) << label << ": " << error;
        }
    }
}

}  // namespace
}  // namespace ordelin::scripting
