// ordelin: a page's script as a program. It creates one login control and
// drives it, either with one call from the command line or with a script of
// JSON lines.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/host.h"
#include "cmdline/command_line.h"
#include "control/method_table.h"
#include "crypto/secure_bytes.h"
#include "keydev/library_search.h"
#include "keydev/module_loader.h"
#include "ordelin_version.h"
#include "scripting/call.h"
#include "scripting/codepage.h"
#include "scripting/hosted_control.h"
#include "scripting/script_runner.h"

namespace {

using namespace ordelin;

std::string MethodList() {
    std::string s = "Methods (a bool argument takes true/false, yes/no, on/off or an integer):\n";
    for (const MethodInfo& m : MethodTable()) s += "  " + scripting::Signature(m) + "\n";
    return s;
}

// The key device library found by the loader's normal search (the build's own
// software token sits beside this program, found through its run path). The
// control reports a library it could not load as missing; say here when one
// was there but is refused for where it sits.
std::unique_ptr<keydev::IModuleLoader> LoaderSayingWhatItRefuses() {
    const keydev::LibraryChoice choice =
        keydev::ChooseSystemKeyLibrary(keydev::KEY_LIBRARY_FILE_NAME);
    if (choice.kind == keydev::LibraryChoice::Kind::Refused)
        std::cerr << "ordelin: " << choice.reason << '\n';
    return keydev::MakeSystemModuleLoader();
}

}  // namespace

int main(int argc, char** argv) {
    cmdline::Program program{
        "Drives the Ordelin login control as a web page's script would.\n\n"
        "  ordelin [--codepage NAME] METHOD [ARG...]   one call; result on stdout,\n"
        "                                              message boxes on stderr\n"
        "  ordelin [--codepage NAME] --script [FILE]   JSON array per line in (stdin\n"
        "                                              without FILE), JSON object per line out",
        "ordelin"};
    std::string codePageName = "GBK";
    std::string scriptFile;
    program
        .Add("--codepage", codePageName,
             "the control's ANSI code page, an iconv name (default GBK)")
        .TypeName("NAME");
    const cmdline::Option script =
        program.Add("--script", scriptFile, "run a script of JSON lines from FILE, or stdin")
            .ValueOptional()
            .TypeName("[FILE]");
    program.VersionFlag("--version", "ordelin " ORDELIN_VERSION);
    program.Footer(MethodList());

    // The whole run holds PINs: from the command line, or read from the script.
    cli::NoCoreDumps noCoreDumps;
    const cli::CommandLineSplit split = cli::SplitCommandLine(argc, argv);
    const bool hasMethod = split.wordsBegin < argc;
    const std::string method = hasMethod ? argv[split.wordsBegin] : "";
    std::vector<std::string> words(argv + split.wordsBegin + (hasMethod ? 1 : 0), argv + argc);
    for (int i = split.wordsBegin; i < argc; ++i)  // also out of /proc/PID/cmdline
        SecureWipe(argv[i], std::strlen(argv[i]));
    struct WipeWords {
        std::vector<std::string>& words;
        ~WipeWords() {
            for (std::string& w : words) Wipe(w);
        }
    } wipeWords{words};

    const cmdline::ParseResult parsed = program.Parse(split.optionsEnd, argv);
    if (parsed.outcome != cmdline::ParseResult::Outcome::Run)
        return cmdline::Program::Exit(parsed) == 0 ? cli::EXIT_RAN : cli::EXIT_USAGE;

    std::string error;
    std::optional<scripting::CodePage> codePage = scripting::CodePage::Open(codePageName, &error);
    if (!codePage) {
        std::cerr << "ordelin: " << error << '\n';
        return cli::EXIT_USAGE;
    }

    if (script.Given()) {
        if (hasMethod) {
            std::cerr << "ordelin: --script takes no method; put the calls in the script\n";
            return cli::EXIT_USAGE;
        }
        std::ifstream file;
        if (!scriptFile.empty() && scriptFile != "-") {
            std::error_code ec;
            if (std::filesystem::is_directory(scriptFile, ec)) {
                std::cerr << "ordelin: the script '" << scriptFile << "' is a folder\n";
                return cli::EXIT_USAGE;
            }
            file.open(scriptFile);
            if (!file) {
                std::cerr << "ordelin: cannot read the script '" << scriptFile << "'\n";
                return cli::EXIT_USAGE;
            }
        }
        scripting::ScriptRunner runner(*codePage);
        scripting::HostedControl control(LoaderSayingWhatItRefuses(), runner.MessageBox(),
                                         &runner.Diagnostics());
        std::istream& in = file.is_open() ? static_cast<std::istream&>(file) : std::cin;
        return cli::RunScript(in, std::cout, runner,
                              [&](const scripting::Call& c) { return control.Invoke(c); });
    }

    if (!hasMethod) {
        std::cerr << "ordelin: name a method, or use --script\n" << program.Help();
        return cli::EXIT_USAGE;
    }
    cli::StreamMessageBox box(std::cerr, *codePage);
    std::optional<scripting::HostedControl> control;  // created only for a call that is well formed
    return cli::RunOneCall(
        method, words, *codePage,
        [&](const scripting::Call& c) {
            control.emplace(LoaderSayingWhatItRefuses(), box, nullptr);
            return control->Invoke(c);
        },
        std::cout, std::cerr);
}
