// The command-line host's two ways of driving one control: a single call, and
// a script of JSON lines. Both are written against an invoker so that the
// control (or a stand-in) is supplied by the caller.
#ifndef ORDELIN_CLI_HOST_H
#define ORDELIN_CLI_HOST_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "control/ordelin_ctrl.h"
#include "scripting/codepage.h"
#include "scripting/script_runner.h"

namespace ordelin::cli {

// Exit codes of the host.
constexpr int EXIT_RAN = 0;     // the call ran (whatever its result); every script line ran
constexpr int EXIT_FAILED = 1;  // a result could not be shown; some script lines were refused
constexpr int EXIT_USAGE = 2;   // bad command line, method, argument or code page

// The longest script line read: far above any call's arguments (the token's
// files are a few kilobytes), low enough that a runaway input cannot exhaust
// memory.
constexpr std::size_t MAX_SCRIPT_LINE_BYTES = 16u << 20;

// Writes each box as one line "[caption] text" to a stream (standard error in
// one-call mode); returns at once, as if the user had dismissed it.
class StreamMessageBox : public IMessageBox {
public:
    StreamMessageBox(std::ostream& out, const scripting::CodePage& codePage)
        : m_out(out), m_codePage(codePage) {}
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override;

private:
    std::ostream& m_out;
    const scripting::CodePage& m_codePage;
};

// Where the command line's own options end and the call's words begin: the
// method is the first word that is neither an option nor an option's value
// (--codepage NAME, --script [FILE]); "--" ends the options too. Only
// argv[1, optionsEnd) goes to the option parser, so the call's words (PINs)
// are copied once and can be wiped.
struct CommandLineSplit {
    int optionsEnd;
    int wordsBegin;
};
CommandLineSplit SplitCommandLine(int argc, const char* const* argv);

// Keeps the process from being dumped or traced (its memory holds PINs) while
// it exists; restores the previous setting after.
class NoCoreDumps {
public:
    NoCoreDumps();
    ~NoCoreDumps();
    NoCoreDumps(const NoCoreDumps&) = delete;
    NoCoreDumps& operator=(const NoCoreDumps&) = delete;

private:
    int m_previous;
};

// One call from the command line's words: result on out, usage errors on err.
int RunOneCall(const std::string& method, const std::vector<std::string>& words,
               const scripting::CodePage& codePage, const scripting::Invoker& invoke,
               std::ostream& out, std::ostream& err);

// Reads JSON arrays, one a line, and answers each with the runner's reply
// object, one a line; a refused line's object also says which line it was:
// {"line": N, "call": NAME?, "error": TEXT}. Blank lines are skipped. Returns
// EXIT_RAN, or EXIT_FAILED when any line was refused or its result unshowable.
// A line longer than maxLineBytes is refused unread, and the script goes on.
int RunScript(std::istream& in, std::ostream& out, scripting::ScriptRunner& runner,
              const scripting::Invoker& invoke, std::size_t maxLineBytes = MAX_SCRIPT_LINE_BYTES);

}  // namespace ordelin::cli

#endif  // ORDELIN_CLI_HOST_H
