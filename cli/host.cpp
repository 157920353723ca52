#include "cli/host.h"

#include <istream>
#include <ostream>

#include "scripting/call.h"

namespace ordelin::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;

void WriteLine(std::ostream& out, const OrderedJson& o) {
    // Replace rather than throw on bytes that are not UTF-8: only error texts
    // quoting a script's own bad input can hold them.
    out << o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
    out.flush();
}

// Control text for a box line; bytes that are not text are shown as hex.
std::string ShowText(const scripting::CodePage& codePage, const std::string& ansi) {
    std::string utf8, error;
    if (codePage.ToUtf8(ansi, &utf8, &error)) return utf8;
    return "<bytes " + scripting::HexBytes(ansi) + " are not " + codePage.Name() + " text>";
}

}  // namespace

void StreamMessageBox::Show(const std::string& text, const std::string& caption, bool) {
    m_out << '[' << ShowText(m_codePage, caption) << "] " << ShowText(m_codePage, text) << '\n';
    m_out.flush();
}

int RunOneCall(const std::string& method, const std::vector<std::string>& words,
               const scripting::CodePage& codePage, const scripting::Invoker& invoke,
               std::ostream& out, std::ostream& err) {
    scripting::CallOrError c = scripting::CallFromWords(method, words, codePage);
    if (!c.call) {
        err << "ordelin: " << c.error << '\n';
        if (c.method == nullptr) err << "ordelin: 'ordelin --help' lists the methods\n";
        return EXIT_USAGE;
    }
    Value result = invoke(*c.call);
    std::string text, error;
    if (!scripting::ResultToText(result, codePage, &text, &error)) {
        err << "ordelin: " << error << '\n';
        return EXIT_FAILED;
    }
    if (c.call->method->result != ResultKind::None) out << text << '\n';
    out.flush();
    return EXIT_RAN;
}

int RunScript(std::istream& in, std::ostream& out, scripting::ScriptSession& session,
              const scripting::Invoker& invoke) {
    int status = EXIT_RAN;
    std::size_t lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;

        scripting::Reply reply = session.RunLine(line, invoke);
        if (reply.outcome == scripting::Outcome::Refused) {
            OrderedJson o;
            o["line"] = lineNo;
            o.update(reply.object);
            WriteLine(out, o);
        } else {
            WriteLine(out, reply.object);
        }
        if (reply.outcome != scripting::Outcome::Ran) status = EXIT_FAILED;
    }
    return status;
}

}  // namespace ordelin::cli
