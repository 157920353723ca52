// One control driven by script calls: a JSON array [NAME, ARG...] in, a reply
// object out. The command-line host's --script mode and the browser bridge
// both answer calls through this, so their call and reply objects are the same.
#ifndef ORDELIN_SCRIPTING_SCRIPT_RUNNER_H
#define ORDELIN_SCRIPTING_SCRIPT_RUNNER_H

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/ordelin_ctrl.h"
#include "scripting/call.h"
#include "scripting/codepage.h"

namespace ordelin::scripting {

// Calls the control's method; supplied by the host, which owns the control.
using Invoker = std::function<Value(const Call&)>;

// One shown message box, as the control handed it over (code-page bytes).
struct ShownMessage {
    std::string caption;
    std::string text;
    bool owner;
};

// Keeps the boxes of the running call, for the reply object.
class RecordingMessageBox : public IMessageBox {
public:
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override {
        m_shown.push_back({caption, text, ownedByControl});
    }
    std::vector<ShownMessage> Take() { return std::exchange(m_shown, {}); }

private:
    std::vector<ShownMessage> m_shown;
};

// How a call went, beside its reply object.
enum class Outcome {
    Ran,         // {"call", "result", "messages"[, "stdout"]}
    Unshowable,  // it ran, but its string result is not text in the code page:
                 // {"call", "result": null, "result_hex", "error", "messages"...}
    Refused,     // never called: {["call",] "error"}, "call" when the name was known
};

struct Reply {
    Outcome outcome = Outcome::Refused;
    nlohmann::ordered_json object;
};

// The state of one control's script: the code page, and what the running call
// shows and prints. Hand MessageBox() and Diagnostics() to the control's
// platform (ControlPlatform::messageBox / diagnostics) when creating it.
class ScriptRunner {
public:
    explicit ScriptRunner(const CodePage& codePage) : m_codePage(codePage) {}

    IMessageBox& MessageBox() { return m_box; }
    std::ostream& Diagnostics() { return m_diagnostics; }

    // One call given as a parsed JSON value. Nothing is thrown: a call the
    // table refuses, and an invoker that throws, both give a Refused reply.
    Reply RunCall(const nlohmann::json& call, const Invoker& invoke) noexcept;
    // One call given as JSON text (a script line).
    Reply RunLine(const std::string& line, const Invoker& invoke) noexcept;
    // An operation of the control beyond the method table, named name in its
    // reply, which is shaped like a call's.
    Reply RunOperation(const std::string& name, const std::function<Value()>& operation) noexcept;

private:
    Reply Run(const nlohmann::json& call, const Invoker& invoke);
    Reply Answer(const std::string& name, const std::function<Value()>& operation);

    const CodePage& m_codePage;
    RecordingMessageBox m_box;
    std::ostringstream m_diagnostics;
};

// How deep a call's text may nest arrays and objects. A call is one array of
// scalars; the limit only keeps absurd input away from the parser and from
// anything that walks the value.
constexpr std::size_t MAX_CALL_NESTING = 32;

// Whether JSON text opens more than limit arrays or objects inside each other
// (brackets in strings do not count). Looks at the text only, without recursion.
bool NestsDeeperThan(const std::string& text, std::size_t limit);

// Parses one call's JSON text. False, with the reason in *error, for text
// that is not one JSON value, holds a zero byte or nests too deeply.
bool ParseCallText(const std::string& text, nlohmann::json* value, std::string* error);

}  // namespace ordelin::scripting

#endif  // ORDELIN_SCRIPTING_SCRIPT_RUNNER_H
