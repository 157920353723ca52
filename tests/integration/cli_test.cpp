// The ordelin program as a page's script uses it: one call per run, or a
// script of JSON lines, on this build's software token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "support.h"

// POSIX leaves this declaration to the program. The test that spawns its own child copies the
// environment from it.
extern char** environ;

namespace ordelin::integration {
namespace {

namespace fs = std::filesystem;

const std::string ZHANG_SAN = "\xE5\xBC\xA0\xE4\xB8\x89";  // 张三 in UTF-8
// Two bytes for each character, against three in UTF-8, so the bytes stored on the token show
// which code page was used.
const std::string ZHANG_SAN_GBK = "\xD5\xC5\xC8\xFD";      // and in GBK
const std::string CAPTION_UTF8 = "Tovaris\xE7\x99\xBB\xE5\xBD\x95\xE6\x8E\xA7\xE4\xBB\xB6";

class CliTest : public SoftTokenTest {
protected:
    // Runs the program with LD_LIBRARY_PATH taken out of its environment, so that a setting on the
    // test machine cannot decide which token library is loaded.
    ProcessResult Ordelin(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{OrdelinPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, input, {{"LD_LIBRARY_PATH", std::nullopt}});
    }
};

TEST_F(CliTest, OneCallPrintsTheResultAndBoxesOnStandardError) {
    Insert(0, "SN-0001", "1234");
    // The exit code tells whether the call was made, not what it answered: a wrong PIN prints 1
    // and still exits with 0, while refused input exits with 2. Standard output is compared
    // exactly and errHas is a fragment. In the "-x" row a word after the method name is an
    // argument, even when it looks like an option.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string errHas;
    } cases[] = {
        {{"WebKeyExist"}, 0, "1\n", ""},
        {{"WebGetKeySn"}, 0, "SN-0001\n", ""},
        {{"webverifypin", "1234"}, 0, "0\n", ""},
        {{"WebVerifyPin", "0000"},
         0,
         "1\n",
         "[" + CAPTION_UTF8 + "] \xE8\xBE\x93\xE5\x85\xA5\xE9\x92\xA5\xE5\x8C\x99\xE7\x9B\x98"},
        {{"WebShowInternalMsg", "false"}, 0, "", ""},
        {{"WebHashData", "-x"}, 0, "\n", ""},
        {{"--help"}, 0, "", ""},
        {{}, 2, "", "name a method"},
        {{"NoSuch"}, 2, "", "unknown method 'NoSuch'"},
        {{"WebVerifyPin"}, 2, "", "WebVerifyPin takes 1 argument, 0 given"},
        {{"WebRegisterKey", "a", "1", "perhaps", ""}, 2, "", "(bJni) must be a boolean"},
        {{"--codepage", "NOPE", "WebKeyExist"}, 2, "", "unknown code page 'NOPE'"},
        {{"WebVerifyPin", "\xF0\x9F\x98\x80"}, 2, "", "code page GBK cannot carry (a PIN"},
        {{"WebHashData", "\xF0\x9F\x98\x80"}, 2, "", "has no encoding in code page GBK"},
        {{"--codepage", "ISO-8859-1", "WebGetUserName", ZHANG_SAN},
         2,
         "",
         "code page ISO-8859-1 cannot carry (a PIN is not shown)"},
        {{"--script", "/nonexistent/script"}, 2, "", "cannot read the script"},
        {{"--script", "-", "WebKeyExist"}, 2, "", "--script takes no method"},
    };
    for (const Case& c : cases) {
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        ProcessResult r = Ordelin(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << label << ": " << r.err;
        // The help text itself is not pinned, only that asking for it succeeds.
        if (c.args != std::vector<std::string>{"--help"}) {
            EXPECT_EQ(r.out, c.out) << label;
        }
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << label << ": " << r.err;
    }
    // Enrolment stores the user name in file 20. It would exist if the WebRegisterKey row with its
    // bad boolean had got through.
    EXPECT_EQ(TokenFile(0, 20), std::nullopt) << "no usage error reached the token";
}

// A pipe for a child's output; the test keeps the read end.
struct Pipe {
    // A descriptor of -1 means closed or never opened, and the destructor skips it.
    int fd[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the child. Only the copies duplicated
    // onto 1 and 2 stay open there.
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // The exchange leaves -1 behind, so the destructor does not close the same number a second
    // time.
    void CloseWriteEnd() { close(std::exchange(fd[1], -1)); }
    // Fills the pipe so that the child's next write waits for the test.
    void Fill() {
        // Non-blocking mode makes the write fail once the pipe is full, which ends the loop
        // instead of hanging the test.
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
        char byte = 'x';
        while (write(fd[1], &byte, 1) == 1) {
        }
        // The flag belongs to the open pipe end, which the child shares through its duplicate.
        // Left on, it would make the child's write fail at once when it should wait.
        fcntl(fd[1], F_SETFL, 0);
    }
    // What arrives up to the first newline, or within 30 s.
    std::string ReadLine() {
        std::string text;
        pollfd p{fd[0], POLLIN, 0};
        char c = 0;
        // Reading one byte at a time leaves everything after the newline in the pipe. The 30
        // seconds apply to each wait for a byte. When the child closes its end, poll still returns
        // 1, read gives 0 and the loop ends.
        while (text.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 &&
               read(fd[0], &c, 1) == 1)
            text += c;
        return text;
    }
    std::string Drain() {
        std::string text;
        char buffer[4096];
        // Read returns 0 only when no write end is open any more, so the parent has to close its
        // own with CloseWriteEnd first.
        for (ssize_t got; (got = read(fd[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }
};

// /proc/PID/cmdline, which every local user may read, no longer holds a PIN
// from the command line while the call is still running.
TEST_F(CliTest, APinOnTheCommandLineIsBlankedWhileTheCallRuns) {
    const std::string pin = "4Qz8-1357";
    std::vector<std::string> args{OrdelinPath(), "WebVerifyPin", pin};
    // With no token the call shows its box on standard error, then writes its
    // result to a standard output that is full: it waits there, running,
    // until the test has looked.
    Pipe out, err;
    // This has to come before the spawn, or the child could write its result and exit before its
    // command line is read.
    out.Fill();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Duplicates made by dup2 do not keep close-on-exec, so these two survive into the program.
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    std::vector<std::string> env;
    // The 16 characters compared include the equals sign, so a variable whose name merely starts
    // the same way is kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    // The arrays hold pointers into args and env, so neither vector may change before the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 is the only success and errno plays no
    // part.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // While the test holds its own copies of the write ends, Drain could never reach the end of
    // the output.
    out.CloseWriteEnd();
    err.CloseWriteEnd();

    // The order of the next steps matters. The box proves that the call has run, the command line
    // is read while the child is stuck on the full pipe, and only Drain lets it finish. Waiting
    // for the process before draining would hang both sides.
    const std::string box = err.ReadLine();
    const std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string result = out.Drain();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The last three characters are the final filler byte followed by the result and its newline.
    EXPECT_EQ(result.substr(result.size() - 3), "x1\n") << "the result came after the filling";

    ASSERT_NE(box.find("_2"), std::string::npos) << "the call had run: " << box;
    EXPECT_EQ(cmdline.find(pin), std::string::npos);
    // Every byte where the PIN stood is blank, not just most of them.
    const std::size_t at = args[0].size() + 1 + args[1].size() + 1;
    // In /proc the arguments stand one after another, each closed by a zero byte. With a program
    // path of 20 characters the PIN starts at 20 + 1 + 12 + 1 = 34, since WebVerifyPin has 12.
    ASSERT_GE(cmdline.size(), at + pin.size()) << cmdline;
    EXPECT_EQ(cmdline.substr(at, pin.size()), std::string(pin.size(), '\0'));
    // The program path must still be there, so the PIN was blanked on its own and not along with
    // the whole command line.
    EXPECT_EQ(cmdline.substr(0, args[0].size()), args[0]);
}

TEST_F(CliTest, TextIsConvertedToTheControlsCodePage) {
    Insert(0, "SN-0001", "1234");
    ProcessResult enrol = Ordelin({"WebRegisterKey", ZHANG_SAN, "1234", "no", ""});
    ASSERT_EQ(enrol.exitCode, 0) << enrol.err;
    // A key of 48 characters and the newline.
    EXPECT_EQ(enrol.out.size(), 49u);
    EXPECT_EQ(TokenFile(0, 20), ZHANG_SAN_GBK) << "GBK is the default code page";
    EXPECT_EQ(Ordelin({"WebGetUserName", "1234"}).out, ZHANG_SAN + "\n");

    ASSERT_EQ(
        Ordelin({"--codepage", "UTF-8", "WebRegisterKey", ZHANG_SAN, "1234", "0", ""}).exitCode, 0);
    // With UTF-8 chosen, the same name reaches the token with its bytes unchanged and replaces the
    // GBK form stored before.
    EXPECT_EQ(TokenFile(0, 20), ZHANG_SAN);

    // Bytes on the token that are not text in the code page: an error, never a '?'.
    WriteTokenFile(0, 23, "\xFF\xFF");
    // The call itself works, but its result cannot be written as text. This gives exit code 1
    // rather than 2, leaves standard output empty and shows the bytes in hex on standard error.
    ProcessResult data = Ordelin({"WebGetUserData"});
    EXPECT_EQ(data.exitCode, 1);
    EXPECT_EQ(data.out, "");
    EXPECT_NE(data.err.find("not valid GBK text"), std::string::npos) << data.err;
    EXPECT_NE(data.err.find("FFFF"), std::string::npos) << data.err;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a bad line gives a discarded value. The check below can then
        // name that line, and the rest are still parsed.
        out.push_back(nlohmann::json::parse(line, nullptr, false));
        EXPECT_FALSE(out.back().is_discarded()) << line;
    }
    return out;
}

TEST_F(CliTest, ScriptModeAnswersEveryLineWithOneObject) {
    Insert(0, "SN-0001", "1234");
    const std::string script = "[\"WebRegisterKey\", \"" + ZHANG_SAN +
                               "\", \"1234\", false, \"\"]\n"
                               "[\"Web3DesCrypt\", \"challenge\", \"1234\"]\n"
                               "[\"WebGetUserName\", \"1234\"]\n"
                               "[\"WebVerifyPin\", \"0000\"]\n"
                               "{not json\n"
                               "[\"WebVerifyPin\", 1234]\n"
                               "[\"WebShowInternalMsg\", false]\n"
                               "[\"WebVerifyPin\", \"0000\"]\n"
                               "[\"WebGetErrorCode\"]\n"
                               "[\"WebGet_CPUID\"]\n";
    TempDir dir;
    const std::string file = dir.Path() + "/script.jsonl";
    { std::ofstream(file) << script; }
    // The same script is read once from standard input and once from a file, and must give the
    // same answers. Each run enrols again, so the second does not rely on a key from the first.
    for (const ProcessResult& r : {Ordelin({"--script"}, script), Ordelin({"--script", file})}) {
        EXPECT_EQ(r.exitCode, 1) << "two lines were refused: " << r.err;
        std::vector<nlohmann::json> o = JsonLines(r.out);
        ASSERT_EQ(o.size(), 10u) << r.out;
        const std::string key = o[0]["result"];
        // These are 48 hex digits, or 24 bytes, which is the length of a three-part triple DES
        // key.
        ASSERT_EQ(key.size(), 48u);
        // The expected text is computed separately with OpenSSL from the key that enrolment
        // returned, so it does not depend on the program's own cipher code.
        EXPECT_EQ(o[1]["result"], OpenSslTripleDesEcb(FromHex(key), "challenge"));
        EXPECT_EQ(o[2]["result"], ZHANG_SAN);
        EXPECT_EQ(o[3]["result"], 1);
        ASSERT_EQ(o[3]["messages"].size(), 1u);
        EXPECT_EQ(o[3]["messages"][0]["caption"], CAPTION_UTF8);
        EXPECT_EQ(o[3]["messages"][0]["owner"], true);
        EXPECT_EQ(o[4],
                  nlohmann::json::parse(R"({"line":5,"error":"the line is not valid JSON"})"));
        EXPECT_EQ(o[5]["line"], 6);
        EXPECT_EQ(o[5]["call"], "WebVerifyPin");
        EXPECT_TRUE(o[6]["result"].is_null());
        EXPECT_EQ(o[7]["messages"], nlohmann::json::array()) << "silent mode holds for the script";
        // State carries over from line to line: an error code is there to read after the wrong
        // PINs, although the last of them showed no box.
        EXPECT_EQ(o[8]["result"], 3);
        EXPECT_TRUE(o[9]["result"].is_string());
        // In script mode the boxes travel inside the JSON answers, so nothing may appear on
        // standard error.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliTest, HostileScriptLinesGetAnErrorEachAndTheScriptGoesOn) {
    Insert(0, "SN-0001", "1234");
    const std::size_t deep = 60000;
    // The second line has a zero byte between two calls, so its length is given explicitly: 15 + 1
    // + 15 + 1 = 32. Without it the string would end at the zero byte.
    const std::string script = "[\"WebShowInternalMsg\", " + std::string(deep, '[') +
                               std::string(deep, ']') + "]\n" +
                               std::string("[\"WebKeyExist\"]\0[\"WebGetKeySn\"]\n", 32) +
                               "[\"WebShowInternalMsg\", \"0\\u0000xyz\"]\n"
                               "[\"WebKeyExist\"]\n";
    ProcessResult r = Ordelin({"--script"}, script);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<nlohmann::json> o = JsonLines(r.out);
    // The line with the zero byte gets one answer, not two, so it is refused whole and neither of
    // its calls runs.
    ASSERT_EQ(o.size(), 4u) << r.out;
    EXPECT_NE(o[0]["error"].get<std::string>().find("deeper than"), std::string::npos);
    EXPECT_NE(o[1]["error"].get<std::string>().find("zero byte"), std::string::npos);
    // Cut off at its zero character, the argument would read as "0" and pass for false, so the
    // whole text has to be checked.
    EXPECT_NE(o[2]["error"].get<std::string>().find("must be a boolean"), std::string::npos);
    EXPECT_EQ(o[3]["result"], 1);
}

// The nesting cap counts brackets outside strings only, and an escaped quote
// or backslash inside a string neither ends it nor hides what follows it.
// Every line is one call of WebHashData whose argument is a string; a second
// argument nested D arrays deep makes the line's depth D + 1.
TEST_F(CliTest, TheNestingCapSeesThroughEscapesInStrings) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // In the first two rows the 40 brackets are text inside a string and must not count. With 31
    // nested arrays the depth is exactly 32, so the line is parsed and fails only for its argument
    // count; 32 nested arrays make 33 and hit the cap. In the "a\\" row the string ends after the
    // escaped backslash. Taking the closing quote as escaped would hide the brackets that follow.
    const struct {
        std::string line;
        const char* errorHas;  // nullptr: it ran
    } cases[] = {
        {R"(["WebHashData", "a\")" + std::string(40, '[') + R"("])", nullptr},
        {R"(["WebHashData", "\\)" + std::string(40, '[') + R"("])", nullptr},
        {R"(["WebHashData", "a\"b", )" + nested(31) + "]", "takes 1 argument, 2 given"},
        {R"(["WebHashData", "a\"b", )" + nested(32) + "]", "deeper than 32 levels"},
        {R"(["WebHashData", "a\\", )" + nested(32) + "]", "deeper than 32 levels"},
        {R"(["WebHashData", "\"", )" + nested(32) + R"(, "\""])", "deeper than 32 levels"},
    };
    std::string script;
    for (const auto& c : cases) script += c.line + "\n";
    ProcessResult r = Ordelin({"--script"}, script);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<nlohmann::json> o = JsonLines(r.out);
    ASSERT_EQ(o.size(), std::size(cases)) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line.substr(0, 40));
        if (cases[i].errorHas == nullptr) {
            // An empty result is what WebHashData gives in these tests, so this shows that the
            // line ran and not that anything was hashed.
            EXPECT_EQ(o[i]["result"], "") << o[i];
        } else {
            ASSERT_TRUE(o[i].contains("error")) << o[i];
            EXPECT_NE(o[i]["error"].get<std::string>().find(cases[i].errorHas), std::string::npos)
                << o[i];
        }
    }
}

// A script's lines at the documented limit, and its last line without a
// newline, run whole in the program.
TEST_F(CliTest, ScriptLinesRunWholeUpToSixteenMebibytes) {
    // 16 times 1048576, or 16777216 bytes, the number that the error message below has to quote.
    constexpr std::size_t LIMIT = 16u << 20;
    auto padded = [](const std::string& call, std::size_t n) {
        // Takes off the closing bracket, adds spaces and puts the bracket back, which leaves valid
        // JSON of exactly n bytes. The 20-byte call below gets 16777196 spaces to reach the limit.
        // n must not be smaller than the call, as the subtraction is unsigned.
        return call.substr(0, call.size() - 1) + std::string(n - call.size(), ' ') + "]";
    };
    TempDir dir;
    const std::string file = dir.Path() + "/long.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        // The newline is not part of the measured length: this line has exactly the limit before
        // it and must run, while the next has one byte more.
        out << padded(R"(["WebHashData", "a"])", LIMIT) << '\n'
            << padded(R"(["WebHashData", "b"])", LIMIT + 1) << '\n'
            << R"(["WebGetErrorCode"])";
    }
    ProcessResult r = Ordelin({"--script", file});
    EXPECT_EQ(r.exitCode, 1) << "the second line was refused: " << r.err;
    std::vector<nlohmann::json> o = JsonLines(r.out);
    ASSERT_EQ(o.size(), 3u) << r.out.substr(0, 300);
    EXPECT_EQ(o[0], nlohmann::json::parse(R"({"call":"WebHashData","result":"","messages":[]})"));
    EXPECT_EQ(o[1], nlohmann::json::parse(
                        R"({"line":2,"error":"the line is longer than 16777216 bytes"})"));
    // The rest of the overlong line must be skipped up to its newline, or its tail would be taken
    // for further lines and there would be more than three answers.
    EXPECT_EQ(o[2],
              nlohmann::json::parse(R"({"call":"WebGetErrorCode","result":0,"messages":[]})"));
}

TEST_F(CliTest, AScriptThatIsAFolderIsAnError) {
    TempDir dir;
    ProcessResult r = Ordelin({"--script", dir.Path()});
    // Linux lets a folder be opened for reading and fails only the reads, so without a check of
    // its own it could pass for an empty script.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
}

TEST_F(CliTest, AHugeArgumentUnderAMemoryLimitGivesAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    Insert(0, "SN-0001", "1234");
    TempDir dir;
    const std::string file = dir.Path() + "/big.jsonl";
    {
        std::ofstream out(file);
        // The argument is 104857600 bytes long. The short second line shows whether the program
        // can still work after refusing the first.
        out << "[\"WebHashData\", \"" << std::string(100u << 20, 'a') << "\"]\n"
            << "[\"WebKeyExist\"]\n";
    }
    // 150 MB of address space: the program runs, the argument would not fit twice.
    ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "ulimit -v 150000 && exec \"$0\" --script \"$1\"", OrdelinPath(), file},
        "", {{"LD_LIBRARY_PATH", std::nullopt}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<nlohmann::json> o = JsonLines(r.out);
    ASSERT_EQ(o.size(), 2u) << r.out.substr(0, 300) << r.err;
    EXPECT_EQ(o[0]["line"], 1);
    // Only the presence of an error is checked, not its wording. The line is also far above the
    // 16777216 bytes that a script line may have.
    EXPECT_TRUE(o[0].contains("error"));
    EXPECT_EQ(o[1]["result"], 1);
#endif
}

TEST_F(CliTest, NeverTakesTheKeyLibraryFromTheCurrentDirectory) {
    Insert(0, "SN-0001", "1234");
    // One folder gets the program without a library and the other gets the library without the
    // program, so the current directory is the only place where the library could be found.
    TempDir alone, current;
    fs::copy_file(OrdelinPath(), alone.Path() + "/ordelin");
    fs::copy_file(SoftTokenPath(), current.Path() + "/libVZ_HARD_API.so");
    // Run in folder: cd there, then the program with the library path given.
    auto runIn = [](const std::string& folder, const std::string& program,
                    const std::string& libraryPath) {
        // The first word after the shell command becomes $0 and the next $1, which avoids quoting
        // paths into the command. With exec the program replaces the shell, so the output and exit
        // code are its own.
        return RunProcess(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" WebKeyExist", program, folder}, "",
            {{"LD_LIBRARY_PATH", libraryPath}});
    };
    // The loader takes an empty entry in this variable as the current directory. The first three
    // values have such an entry alone, in front or at the end, and the last names the directory
    // outright.
    for (const char* libraryPath : {":", "::/usr/lib", "/usr/lib:", "."}) {
        ProcessResult r = runIn(current.Path(), alone.Path() + "/ordelin", libraryPath);
        // The key scan fails as if there were no library, although one lies in the current
        // directory, and standard error has to give the reason.
        EXPECT_EQ(r.out, "-1\n") << "LD_LIBRARY_PATH='" << libraryPath << "': " << r.err;
        EXPECT_NE(r.err.find("found through the current directory"), std::string::npos)
            << libraryPath << ": " << r.err;
    }
    // The program's own folder as the current directory is its own library.
    fs::copy_file(OrdelinPath(), current.Path() + "/ordelin");
    // The same search setting is accepted once the program lies in that folder too: what counts is
    // that the library is beside the program, and no warning may appear.
    ProcessResult own = runIn(current.Path(), current.Path() + "/ordelin", ":");
    EXPECT_EQ(own.out, "1\n") << own.err;
    EXPECT_EQ(own.err, "");
}

TEST_F(CliTest, FindsItsOwnSoftTokenOrAnyOtherThroughTheLoaderSearch) {
    Insert(0, "SN-0001", "1234");
    TempDir elsewhere;
    const std::string alone = elsewhere.Path() + "/ordelin";
    fs::copy_file(OrdelinPath(), alone);
    fs::create_directory(elsewhere.Path() + "/lib");
    // The library goes into a subfolder, not beside the copied program, so it can be found only
    // when LD_LIBRARY_PATH names that folder.
    fs::copy_file(SoftTokenPath(), elsewhere.Path() + "/lib/libVZ_HARD_API.so");

    EXPECT_EQ(Ordelin({"WebKeyExist"}).out, "1\n") << "beside it, with no setting";
    ProcessResult missing =
        RunProcess({alone, "WebKeyExist"}, "", {{"LD_LIBRARY_PATH", std::nullopt}});
    // A missing library is an answer of the call and not a failure of the program, so the exit
    // code stays 0.
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(missing.out, "-1\n") << "no library beside the copy: the scan fails";
    ProcessResult noDriver =
        RunProcess({alone, "WebVerifyPin", "1234"}, "", {{"LD_LIBRARY_PATH", std::nullopt}});
    // With a library but no token, as in the test that blanks the PIN, the box carries _2 instead,
    // so a user can tell the two causes apart.
    EXPECT_NE(noDriver.err.find("_1"), std::string::npos) << noDriver.err;
    ProcessResult found =
        RunProcess({alone, "WebKeyExist"}, "", {{"LD_LIBRARY_PATH", elsewhere.Path() + "/lib"}});
    EXPECT_EQ(found.out, "1\n") << found.err;
}

}  // namespace
}  // namespace ordelin::integration
