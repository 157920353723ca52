// The command-line face over CLI11: values land in their variables, and every
// way a parse ends gives CLI11's status and texts, nothing thrown.
#include "cmdline/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using ordelin::cmdline::Command;
using ordelin::cmdline::Option;
using ordelin::cmdline::ParseResult;
using ordelin::cmdline::Program;
using Outcome = ParseResult::Outcome;

// The program's own settings; its subcommands take them when they are added.
bool Settle(Program& program) {
    program.RequireSubcommand();
    program.Fallthrough();
    program.VersionFlag("--version", "tool 1.2.3");
    program.Footer("Slots are 0 to 6.");
    // The value carries no information; it only lets the call stand in a member initializer.
    return true;
}

// A small program with one of each kind of option and two subcommands.
struct Tool {
    Program program{"Does things to slots.", "tool"};
    // Members are initialized in the order of declaration, so this has to stay after program and
    // before init and list. Moved below them, the subcommands would be added before the settings
    // they are to take.
    bool settled = Settle(program);
    std::string store;
    int tries = 6;
    double rate = 20;
    std::vector<std::string> origins;
    // An optional tells an option that was not given from one given with an empty value.
    std::optional<std::string> serial;
    std::optional<std::string> serialHex;
    std::string slot;
    std::string script;
    std::string format = "text";
    std::string legacy;
    bool force = false;
    Command init = program.Subcommand("init", "create a token");
    Command list = program.Subcommand("list", "show the slots");
    // Kept as a member so that a test can ask Given(): a --script without a value leaves the
    // string as empty as no --script does.
    Option scriptOption = program.Add("--script", script, "script from FILE").ValueOptional();

    Tool() {
        program.Add("--store", store, "store folder").Env("TOOL_TEST_STORE").TypeName("DIR");
        program.Add("--legacy", legacy).Hidden();
        init.Add("SLOT", slot, "slot 0 to 6").Required();
        // Both ends are allowed: the tests accept 0 and refuse 101.
        init.Add("--tries", tries, "tries of the PIN").Range(0, 100);
        init.Add("--rate", rate, "per second").Positive();
        // One value may hold several origins separated by commas, and the option may be repeated;
        // both ways add to the same vector.
        init.Add("--origin", origins, "an origin").Delimiter(',');
        init.Add("--format", format, "text or json").OneOf({"text", "json"});
        Option text = init.Add("--serial", serial, "serial text");
        Option hex = init.Add("--serial-hex", serialHex, "serial in hex");
        // Each option names the other, so both have to be added before either exclusion can be
        // set.
        text.Excludes(hex);
        hex.Excludes(text);
        init.Flag("--force", force, "replace");
    }

    // Puts the program's name in front, as a real argv has it. Values stay in the Tool after a
    // parse, so the tests build a new one for each command line.
    ParseResult Parse(std::initializer_list<const char*> words) {
        std::vector<const char*> argv{"tool"};
        argv.insert(argv.end(), words);
        return program.Parse(static_cast<int>(argv.size()), argv.data());
    }
};

TEST(CommandLineTest, ValuesLandInTheirVariables) {
    Tool t;
    // The 0 for --tries is the low end of its range and differs from the default 6, so it shows
    // that a zero is stored and not taken for a missing value.
    const ParseResult r = t.Parse({"init", "3", "--tries", "0", "--rate", "2.5", "--origin",
                                   "https://a,https://b", "--origin", "https://c", "--serial", "S1",
                                   "--force", "--format", "json", "--store", "/tmp/s"});
    EXPECT_EQ(r.outcome, Outcome::Run) << r.message;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(t.init.Parsed());
    EXPECT_FALSE(t.list.Parsed());
    EXPECT_EQ(t.slot, "3");
    EXPECT_EQ(t.tries, 0);
    EXPECT_DOUBLE_EQ(t.rate, 2.5);
    // The first --origin is split at its comma into two entries and the second is appended, in the
    // order of the command line.
    EXPECT_EQ(t.origins, (std::vector<std::string>{"https://a", "https://b", "https://c"}));
    EXPECT_EQ(t.serial, "S1");
    EXPECT_FALSE(t.serialHex);
    EXPECT_TRUE(t.force);
    EXPECT_EQ(t.format, "json");
    EXPECT_EQ(t.store, "/tmp/s");  // a program option after the subcommand
    EXPECT_FALSE(t.scriptOption.Given());
}

TEST(CommandLineTest, AnOptionalValueMayBeLeftOut) {
    Tool alone;
    // The word after --script names a subcommand, so it is run as one and not taken as the file;
    // script stays empty though the option counts as given.
    EXPECT_EQ(alone.Parse({"--script", "list"}).outcome, Outcome::Run);
    EXPECT_TRUE(alone.scriptOption.Given());
    EXPECT_EQ(alone.script, "");
    Tool given;
    // With the equals sign the value is tied to the option, which leaves no doubt about the word
    // that follows.
    EXPECT_EQ(given.Parse({"--script=calls.txt", "list"}).outcome, Outcome::Run);
    EXPECT_EQ(given.script, "calls.txt");
}

TEST(CommandLineTest, TheEnvironmentFillsWhatTheCommandLineLeaves) {
    setenv("TOOL_TEST_STORE", "/env/store", 1);
    Tool fromEnvironment;
    EXPECT_EQ(fromEnvironment.Parse({"list"}).outcome, Outcome::Run);
    Tool fromCommandLine;
    EXPECT_EQ(fromCommandLine.Parse({"--store", "/cli", "list"}).outcome, Outcome::Run);
    // Removed once both parses are done, so that later tests in this process do not pick up the
    // folder.
    unsetenv("TOOL_TEST_STORE");
    EXPECT_EQ(fromEnvironment.store, "/env/store");
    EXPECT_EQ(fromCommandLine.store, "/cli");
}

// Each wrong command line: CLI11's status, its message alone, and the same
// message on stderr with its hint; nothing on stdout.
TEST(CommandLineTest, AWrongCommandLineIsAnErrorWithCLI11sStatusAndText) {
    // An unknown word such as "bogus" ends like an empty command line, with 106 for the missing
    // subcommand, while an unknown option gives 109. A --tries that is no number gets the same
    // range message as one that is too large.
    const struct {
        std::vector<const char*> words;
        int exitCode;
        std::string message;
    } cases[] = {
        {{}, 106, "A subcommand is required"},
        {{"init"}, 106, "SLOT is required"},
        {{"init", "1", "--tries", "101"}, 105, "--tries: Value 101 not in range 0 to 100"},
        {{"init", "1", "--tries", "x"}, 105, "--tries: Value x not in range 0 to 100"},
        {{"init", "1", "--format", "xml"}, 105, "--format: xml not in {text,json}"},
        {{"init", "1", "--serial", "a", "--serial-hex", "00"},
         108,
         "--serial excludes --serial-hex"},
        {{"init", "1", "2"}, 109, "The following argument was not expected: 2"},
        {{"--nope", "list"}, 109, "The following argument was not expected: --nope"},
        {{"bogus"}, 106, "A subcommand is required"},
    };
    for (const auto& c : cases) {
        // A new Tool per case, so that nothing set by one wrong command line can influence the
        // next.
        Tool t;
        std::vector<const char*> argv{"tool"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Calls the program directly, since the helper takes an initializer list and the words
        // here are in a vector.
        const ParseResult r = t.program.Parse(static_cast<int>(argv.size()), argv.data());
        const std::string line = c.words.empty() ? "(none)" : c.words.back();
        EXPECT_EQ(r.outcome, Outcome::Error) << line;
        EXPECT_EQ(r.exitCode, c.exitCode) << line;
        EXPECT_EQ(r.message, c.message) << line;
        EXPECT_EQ(r.err, c.message + "\nRun with --help for more information.\n") << line;
        EXPECT_EQ(r.out, "") << line;
    }
}

TEST(CommandLineTest, HelpAndVersionEndTheRunOnStdout) {
    Tool program;
    const ParseResult help = program.Parse({"--help"});
    EXPECT_EQ(help.outcome, Outcome::Help);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, program.program.Help());
    EXPECT_EQ(help.err, "");
    for (const char* text :
         {"Does things to slots.", "Usage: tool [OPTIONS] SUBCOMMAND",
          "--store DIR (Env:TOOL_TEST_STORE)", "init", "create a token", "Slots are 0 to 6."})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " in\n" << help.out;
    // A hidden option still works on the command line but must not appear in the help.
    EXPECT_EQ(help.out.find("--legacy"), std::string::npos) << help.out;

    Tool subcommand;
    // SLOT is required and missing here, yet the request for help wins over that error.
    const ParseResult initHelp = subcommand.Parse({"init", "--help"});
    EXPECT_EQ(initHelp.outcome, Outcome::Help);
    // The help takes the type and the bounds from the variable and its Range call, not from the
    // description.
    EXPECT_NE(initHelp.out.find("--tries INT:INT in [0 - 100]"), std::string::npos) << initHelp.out;

    Tool version;
    const ParseResult v = version.Parse({"--version"});
    EXPECT_EQ(v.outcome, Outcome::Version);
    EXPECT_EQ(v.exitCode, 0);
    // The newline is added by the parser; the text given to VersionFlag has none.
    EXPECT_EQ(v.out, "tool 1.2.3\n");
}

TEST(CommandLineTest, ExitWritesTheTextsAndReturnsTheStatus) {
    Tool t;
    const ParseResult r = t.Parse({"init"});
    // Exit writes to the process's real streams, so capturing starts just before it and ends
    // before the checks, whose own failure messages would otherwise be swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Exit hands the status back for main to return; it does not end the process.
    const int status = Program::Exit(r);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 106);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, r.err);
}

}  // namespace
