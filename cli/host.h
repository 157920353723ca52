// The command-line host's two ways of driving one control: a single call, and
// a script of JSON lines. Both are written against an invoker so that the
// control (or a stand-in) is supplied by the caller.
#ifndef ORDELIN_CLI_HOST_H
#define ORDELIN_CLI_HOST_H

#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/call.h"
#include "cli/codepage.h"
#include "control/ordelin_ctrl.h"

namespace ordelin::cli {

// Exit codes of the host.
constexpr int kExitRan = 0;     // the call ran (whatever its result); every script line ran
constexpr int kExitFailed = 1;  // a result could not be shown; some script lines were refused
constexpr int kExitUsage = 2;   // bad command line, method, argument or code page

// Calls the control's method; supplied by the host's main.
using Invoker = std::function<Value(const Call&)>;

// One shown message box, as the control handed it over (code-page bytes).
struct ShownMessage {
    std::string caption;
    std::string text;
    bool owner;
};

// Keeps the boxes of the running call, for the script's JSON objects.
class RecordingMessageBox : public IMessageBox {
public:
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override {
        m_shown.push_back({caption, text, ownedByControl});
    }
    std::vector<ShownMessage> Take() { return std::exchange(m_shown, {}); }

private:
    std::vector<ShownMessage> m_shown;
};

// Writes each box as one line "[caption] text" to a stream (standard error in
// one-call mode); returns at once, as if the user had dismissed it.
class StreamMessageBox : public IMessageBox {
public:
    StreamMessageBox(std::ostream& out, const CodePage& codePage)
        : m_out(out), m_codePage(codePage) {}
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override;

private:
    std::ostream& m_out;
    const CodePage& m_codePage;
};

// One call from the command line's words: result on out, usage errors on err.
int RunOneCall(const std::string& method, const std::vector<std::string>& words,
               const CodePage& codePage, const Invoker& invoke, std::ostream& out,
               std::ostream& err);

// Reads JSON arrays, one a line, and answers each with one JSON object a line:
//   {"call": NAME, "result": ..., "messages": [{"caption", "text", "owner"}], "stdout": [...]}
// or, for a line that cannot be called, {"line": N, "call": NAME?, "error": TEXT}.
// "stdout" holds the lines the call printed on `diagnostics`, the stream the
// control was given for its machine-identity print (it would go to standard
// output in one-call mode); it appears only when there were any, and keeps
// that print out of the JSON stream. Blank lines are skipped. Returns kExitRan,
// or kExitFailed when any line was refused.
int RunScript(std::istream& in, std::ostream& out, const CodePage& codePage,
              RecordingMessageBox& box, std::ostringstream& diagnostics, const Invoker& invoke);

}  // namespace ordelin::cli

#endif  // ORDELIN_CLI_HOST_H
